// The session manager served over RPC: the daemon service (version; its
// termination requests are only recorded), the prompting service (no
// prompter behind it) and the synchronization service over a Manager, on a
// unix socket that only its owner may open.
//
//   auto srv = syncengine::rpc::Server::New(*manager, {.max_message_size = 25 << 20});
//   auto l = syncengine::rpc::ListenUnix("/data/daemon/daemon.sock");   // 0600
//   base::Go([&] { done.TrySend(srv->Serve(*l)); });
//   ... (*l)->Close(); srv->ShutdownDaemon(); srv->Stop();
//
// Serve runs on one task; Stop and ShutdownDaemon may be called from any.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/result.h"
#include "syncengine/manager.h"

namespace syncengine::rpc {

// A listening unix socket whose file is made 0600 before it accepts
// anything. Close wakes Serve.
class UnixListener {
 public:
  virtual ~UnixListener() = default;
  virtual base::Error Close() = 0;
  virtual const std::string& Path() const = 0;
};

// Listens at path. Fails with "unable to set socket permissions: ..." when
// the mode cannot be set, else with the socket call's error.
[[nodiscard]] base::Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path);

struct ServerOptions {
  // Largest message received and sent; 0 keeps the RPC library's default.
  int max_message_size = 0;
  // How long the RPC server stays up with no call under way and no new
  // connection before it is shut down (the next connection builds it
  // again).
  base::Duration idle_limit = std::chrono::seconds(10);
};

class Server {
 public:
  // The RPC library's server is built for a connection and shut down
  // after idle_limit without calls, so a daemon nobody calls costs no
  // thread and no wake-up; New itself does not fail.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> New(Manager& manager, ServerOptions opts);
  ~Server();

  // Accepts connections on l and serves them until l is closed (success),
  // accepting fails or the RPC server cannot start (the error).
  [[nodiscard]] base::Error Serve(const std::shared_ptr<UnixListener>& l);
  // Closed when a client has asked the daemon to terminate.
  base::Chan<base::Unit> TerminationRequested() const;
  // Refuses further termination requests.
  void ShutdownDaemon();
  // Ends every running call and closes every connection at once.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace syncengine::rpc
