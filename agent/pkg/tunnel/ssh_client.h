// Opens the agent's SSH connection to a leased worker through the
// connection kit, with traffic and latency statistics reported to the
// engine-state keeper and a handler for a failed keep-alive.
//
//   auto c = tunnel::NewSSHClient(lease_ctx, lease, {tunnel::WithAuth(kp.PrivateKey),
//                                                    tunnel::WithIndex(slot),
//                                                    tunnel::WithKeeper(keeper)});
//   if (!c) return c.error();                 // "connect to worker: ..."
//   auto t = std::make_shared<tunnel::sshTunnel>(*c);
//
// The connection lives until lease_ctx ends; nothing else closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"
#include "rvsdk/connection/connection.h"
#include "rvsdk/ssh/client.h"

namespace agent::tunnel {

struct sshClientOptions {
  int index = 0;  // the slot index
  // Called once, from the keep-alive task, with the kit's attempt list.
  std::function<void(const base::Error&)> onKeepAliveError = [](const base::Error&) {};
  std::shared_ptr<broker::EngineKeeper> keeper;  // none: no reports
  agent::logs::Slog logger;                      // default: the process logger
  std::string pkey;                              // Ed25519 private key (64 bytes)
  bool has_logger = false;
  // More kit options, applied after the tunnel's own (tests lengthen the
  // kit's time limits with them on a loaded machine).
  std::vector<rvsdk::connection::Option> kitOptions;
};

using SSHClientOption = std::function<void(sshClientOptions&)>;

SSHClientOption WithIndex(int index);
SSHClientOption WithKeepAliveErrorHandler(std::function<void(const base::Error&)> handler);
SSHClientOption WithKeeper(std::shared_ptr<broker::EngineKeeper> keeper);
SSHClientOption WithLogger(agent::logs::Slog logger);
SSHClientOption WithAuth(std::string private_key);

// Fails with "no SSH private key provided" (before any dial),
// "initialize auth for RV worker connection: %w", or "connect to worker: %w"
// around the kit's error.
[[nodiscard]] base::Result<rvsdk::ssh::ClientPtr> NewSSHClient(const base::Context& ctx,
                                                               const rvsdk::connection::Lease& lease,
                                                               std::vector<SSHClientOption> opts);

}  // namespace agent::tunnel
