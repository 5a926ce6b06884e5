// Reaching an engine: a Tunnel over one SSH client (of a cloud worker or of
// the embedded VM) dials the far side's engine socket, opens channels and
// listens on the far side; a LocalVelkorDialer reaches a local engine.
//
//   auto t = std::make_shared<tunnel::sshTunnel>(ssh_client);
//   auto s = t->DialVelkor(ctx);                  // "/var/run/velkor.sock" there
//   auto l = t->ListenRemote("127.0.0.1:0");      // connections made there
//
// Tunnels and dialers may be used from several tasks at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/net/listener.h"
#include "base/net/stream.h"
#include "engine/client/client.h"
#include "rvsdk/ssh/client.h"

namespace agent::tunnel {

// The engine socket on a worker and in the VM's guest.
inline constexpr char kVelkorSocket[] = "/var/run/velkor.sock";

class VelkorDialer {
 public:
  virtual ~VelkorDialer() = default;
  // A connection to an engine API socket.
  [[nodiscard]] virtual base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) = 0;
};

class Tunnel : public VelkorDialer {
 public:
  // A channel to network ("tcp" host:port, "unix" path) on the far side.
  [[nodiscard]] virtual base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx,
                                                                       const std::string& network,
                                                                       const std::string& address) = 0;
  // Asks the far side's SSH server to listen on address (IPv4 TCP) and
  // forward each connection it accepts back here.
  [[nodiscard]] virtual base::Result<base::net::ListenerPtr> ListenRemote(const std::string& address) = 0;
  // The SSH client; never fails.
  [[nodiscard]] virtual base::Result<rvsdk::ssh::ClientPtr> SSHClient() = 0;
};

class sshTunnel : public Tunnel {
 public:
  explicit sshTunnel(rvsdk::ssh::ClientPtr client) : sshClient(std::move(client)) {}
  base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx, const std::string& network,
                                                 const std::string& address) override;
  base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) override;
  base::Result<base::net::ListenerPtr> ListenRemote(const std::string& address) override;
  base::Result<rvsdk::ssh::ClientPtr> SSHClient() override { return sshClient; }

  rvsdk::ssh::ClientPtr sshClient;
};

class LocalVelkorDialer : public VelkorDialer {
 public:
  explicit LocalVelkorDialer(engine::client::DialContextFunc dialer) : dialer(std::move(dialer)) {}
  // Dials anew at each call.
  base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) override { return dialer(ctx); }

  engine::client::DialContextFunc dialer;
};

// A dialer for the engine at host ("unix:///var/run/velkor.sock",
// "tcp://127.0.0.1:2375"), dialing as the engine client does. Fails with
// "local velkor dialer init: %w" around the engine client's error; a dial
// fails with "cannot connect to the local engine at <host>: %w".
[[nodiscard]] base::Result<std::shared_ptr<LocalVelkorDialer>> NewLocalVelkorDialer(const std::string& host);

}  // namespace agent::tunnel
