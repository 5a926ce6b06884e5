// The in-process file-sync daemon: the engine's session manager and its RPC
// services on a unix socket (0600) in the engine's data folder, plus the
// housekeeping of stale caches every 30 minutes.
//
//   auto d = filesync::NewDaemon({filesync::WithLogLevel(level)});
//   if (!d) return d.error();
//   base::Go([&] { if (auto e = (*d)->Run(run_ctx)) log(e); });
//   auto client = filesync::NewClient({filesync::WithDaemonEndpoint((*d)->Endpoint())});
//
// Endpoint may be called from any task; Run once at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/logs/level.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "syncengine/logging.h"

namespace agent::filesync {

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual std::string Endpoint() const = 0;
  // Serves until ctx ends (success) or the RPC server fails (the error).
  // Session records stay in the data folder for the next Run.
  [[nodiscard]] virtual base::Error Run(const base::Context& ctx) = 0;
};

struct daemonConfig;
using DaemonOption = std::function<void(daemonConfig&)>;

// The agent's level read once: info, warn, error, trace and debug map to
// the engine's levels of the same names; any other value changes nothing.
DaemonOption WithLogLevel(const logs::LevelVar& level);
DaemonOption WithLogsWriter(std::shared_ptr<base::Writer> writer);
// fn runs on Run's task each time Run has started serving on the endpoint:
// from then on a client connects at once. For callers that must not race the
// daemon's start, whose length varies with the machine.
DaemonOption WithServing(std::function<void()> fn);
// How long the daemon's RPC server stays up without calls (default 10 s);
// the next connection starts it again.
DaemonOption WithRPCIdleLimit(base::Duration limit);

// Defaults (info, standard output, the default state folder, 30-minute
// housekeeping), then opts in order. Fails when the endpoint cannot be
// computed or the state folder cannot be created (0700).
[[nodiscard]] base::Result<std::unique_ptr<Daemon>> NewDaemon(std::vector<DaemonOption> opts = {});

// Records folder as the daemon's default state folder and sets the
// engine's data-folder variable of the process to it.
void SetDefaultStateDir(const std::string& folder);
// The recorded folder, cleaned; else the agent's state folder joined with
// the engine's name (recorded then), or "" when there is none.
std::string getDefaultStateDir();

// Removes every entry of <stateDir>/caches whose name begins with the name
// of no entry of <stateDir>/sessions, logging each removal.
void housekeepCaches(const syncengine::Logger& logger, const std::string& stateDir);
// True when cache begins with none of sessions.
bool isStaleCache(const std::string& cache, const std::vector<std::string>& sessions);

struct daemonConfig {
  syncengine::Level logLevel = syncengine::Level::Info;
  std::shared_ptr<base::Writer> logsWriter;
  std::string stateDir;
  std::string endpoint;
  base::Duration housekeepingInterval = std::chrono::minutes(30);
  std::function<void()> onServing;
  base::Duration rpcIdleLimit = std::chrono::seconds(10);
};

}  // namespace agent::filesync
