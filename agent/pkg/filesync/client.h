// The file-sync client: creates, lists, flushes, pauses, resumes and
// terminates sessions through the daemon's socket, one connection per
// operation, and registers the workers' SSH connections for the sessions'
// transport. Errors of the daemon arrive as their message alone.
//
//   auto c = filesync::NewClient({filesync::WithDaemonEndpoint(daemon->Endpoint()),
//                                 filesync::WithClientLogger(logger)});
//   auto states = c->ListSyncs(ctx, filesync::ForRemote(lease_id));
//
// A Client keeps no connection and may be used by several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/filesync/filesync.h"
#include "agent/pkg/logs/logger.h"

namespace syncengine::rpc {
class Connection;
}

namespace agent::filesync {

// Largest RPC message in either direction (25 MiB).
inline constexpr int kMaxMessageSize = 26214400;

class Client final : public SyncClient {
 public:
  // Dials the daemon: up to 5 attempts of a 500 ms dial that waits until
  // the connection is ready, 100 ms doubling waits (plus up to 100 ms)
  // between them. Fails with "connect with retries: %w".
  [[nodiscard]] base::Result<std::unique_ptr<syncengine::rpc::Connection>> Connect(const base::Context& ctx) const;

  base::Result<std::string> CreateSync(const base::Context& ctx, const std::string& local_path,
                                       const std::string& remote_url,
                                       const std::map<std::string, std::string>& labels) override;
  base::Error FlushSyncs(const base::Context& ctx, const Selection& selection) override;
  base::Result<std::vector<SessionState>> ListSyncs(const base::Context& ctx, const Selection& selection) override;
  base::Error PauseSyncs(const base::Context& ctx, const Selection& selection) override;
  base::Error ResumeSyncs(const base::Context& ctx, const Selection& selection) override;
  [[nodiscard]] base::Error TerminateSyncs(const base::Context& ctx, const Selection& selection);
  void RegisterRemoteClient(const std::string& remote_id, rvsdk::ssh::ClientPtr ssh_client) override;
  void UnregisterRemoteClient(const std::string& remote_id) override;

  std::string endpoint;
  logs::Slog logger;
  bool has_logger = false;
};

using ClientOption = std::function<void(Client&)>;
ClientOption WithDaemonEndpoint(std::string path);
ClientOption WithClientLogger(logs::Slog logger);

// Options in order; then an empty endpoint becomes the engine's default
// (when that cannot be computed it stays empty and every call fails with
// the reason), and no logger the process logger.
std::shared_ptr<Client> NewClient(std::vector<ClientOption> opts = {});

// What a lease actor does when its worker connection is up: registers the
// SSH connection under id and resumes the worker's sessions (within 10 s).
[[nodiscard]] base::Error AttachRemote(SyncClient& client, const std::string& id, rvsdk::ssh::ClientPtr ssh_client);
// And when the connection ends: pauses them (within 10 s) and unregisters it.
[[nodiscard]] base::Error DetachRemote(SyncClient& client, const std::string& id);

// An RPC status error replaced by a plain error of its message; any other
// error unchanged.
base::Error peel(const base::Error& err);

}  // namespace agent::filesync
