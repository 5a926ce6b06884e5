#include "agent/pkg/tunnel/tunnel.h"

namespace agent::tunnel {

base::Result<base::net::StreamPtr> sshTunnel::DialContext(const base::Context& ctx, const std::string& network,
                                                          const std::string& address) {
  return sshClient->Dial(ctx, network, address);
}

base::Result<base::net::StreamPtr> sshTunnel::DialVelkor(const base::Context& ctx) {
  return DialContext(ctx, "unix", kVelkorSocket);
}

base::Result<base::net::ListenerPtr> sshTunnel::ListenRemote(const std::string& address) {
  return sshClient->Listen(base::Background(), "tcp4", address);
}

base::Result<std::shared_ptr<LocalVelkorDialer>> NewLocalVelkorDialer(const std::string& host) {
  auto cli = engine::client::NewClientWithOpts({engine::client::WithHost(host)});
  if (!cli) return base::Wrap(cli.error(), "local velkor dialer init");
  // A failed dial names the engine it meant: the proxy's error answer
  // carries it to the client, which shows it to the user.
  auto dial = (*cli)->Dialer();
  return std::make_shared<LocalVelkorDialer>(
      [dial = std::move(dial), what = "cannot connect to the local engine at " + host](
          const base::Context& ctx) -> base::Result<base::net::StreamPtr> {
        auto conn = dial(ctx);
        if (!conn) return base::Wrap(conn.error(), what);
        return conn;
      });
}

}  // namespace agent::tunnel
