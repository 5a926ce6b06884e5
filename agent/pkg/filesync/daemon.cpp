/*
 * Runs the sync engine's session manager inside this process and serves it on a unix socket, while
 * a separate task clears out caches that belong to no session. NewDaemon settles the configuration
 * from options and defaults; Run then builds manager, server and listener in that order and takes
 * them down again before it returns. The default state folder is process-wide, guarded by a mutex
 * and mirrored in an environment variable for the engine.
 */
#include "agent/pkg/filesync/daemon.h"

#include <dirent.h>
#include <stdlib.h>

#include <mutex>

#include "agent/pkg/filesync/client.h"
#include "agent/pkg/filesync/remote.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/store.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/url/path.h"
#include "syncengine/datadir.h"
#include "syncengine/manager.h"
#include "syncengine/rpc/server.h"
#include "syncengine/version.h"

namespace agent::filesync {
namespace {

struct StateDirSetting {
  std::mutex mu;  // guards dir
  std::string dir;
};

// Allocated once and not destroyed, so tasks still running while the process exits can go on using
// the mutex and the folder.
StateDirSetting& Setting() {
  static auto* s = new StateDirSetting;
  return *s;
}

base::Result<std::vector<std::string>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::fs::NewPathError("open", dir, errno);
  std::vector<std::string> out;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Makes one pass at once, then one per interval until ctx ends. A context that ends during a pass
// is noticed only after that pass.
void housekeepRegularly(const base::Context& ctx, const syncengine::Logger& logger, const std::string& stateDir,
                        base::Duration interval) {
  logger.Info("Performing initial housekeeping");
  housekeepCaches(logger, stateDir);
  auto ticker = base::RealClock().NewTicker(interval);
  for (;;) {
    bool done = false;
    // The handler can't break out of the loop itself, so it sets a flag that is tested after the
    // select.
    base::Select(base::OnRecv(ticker->C(), [&](base::Time) {}), base::OnDone(ctx, [&] { done = true; }));
    if (done) break;
    logger.Info("Performing regular housekeeping");
    housekeepCaches(logger, stateDir);
  }
  ticker->Stop();
}

class daemonImpl : public Daemon {
 public:
  explicit daemonImpl(daemonConfig c) : c_(std::move(c)) {}
  std::string Endpoint() const override { return c_.endpoint; }
  base::Error Run(const base::Context& ctx) override;

 private:
  daemonConfig c_;
};

base::Error daemonImpl::Run(const base::Context& ctx) {
  syncengine::Logger logger(c_.logLevel, c_.logsWriter);
  auto hk = logger.Sublogger("housekeeping");
  // The task gets copies of the folder, interval and logger, so it doesn't reach into this object.
  // It stops through ctx, not through undo.
  base::Go([ctx, hk, dir = c_.stateDir, every = c_.housekeepingInterval] { housekeepRegularly(ctx, hk, dir, every); },
           "file sync housekeeping");

  auto manager = syncengine::Manager::New(logger.Sublogger("sync"), c_.stateDir);
  if (!manager) return base::Wrap(manager.error(), "unable to create synchronization session manager");
  // Declared ahead of undo, which captures them by reference: on an early failure it finds the
  // null pointers and skips what was not built yet.
  std::shared_ptr<syncengine::rpc::UnixListener> listener;
  std::unique_ptr<syncengine::rpc::Server> server;
  base::Task serving;
  // Undone in this order whenever Run returns from here on.
  auto undo = [&] {
    // Closing comes first, since it is what lets Serve return; waiting on the serving task before
    // that could block forever.
    if (listener) listener->Close().Ignore();
    // No connection is handed to the server once it stops.
    serving.Wait();
    // The server was built on a reference to the manager, so it must be stopped before the manager
    // shuts down.
    if (server) {
      server->ShutdownDaemon();
      server->Stop();
    }
    (*manager)->Shutdown();
  };

  auto srv = syncengine::rpc::Server::New(**manager, {.max_message_size = kMaxMessageSize, .idle_limit = c_.rpcIdleLimit});
  if (!srv) {
    undo();
    return base::Wrap(srv.error(), "unable to create RPC server");
  }
  server = std::move(*srv);
  // A socket file left by an earlier run would make the bind fail with "address in use". ENOENT
  // just means there was none.
  if (::unlink(c_.endpoint.c_str()) != 0 && errno != ENOENT) {
    // The error is built before undo runs, because the calls in undo can overwrite errno.
    auto e = base::fs::NewPathError("remove", c_.endpoint, errno);
    undo();
    return base::Wrap(e, "unable to remove existing daemon endpoint");
  }
  // NewDaemon creates only the state folder, while the default socket lies one level deeper, in
  // its "daemon" folder.
  if (auto e = base::fs::MkdirAll(base::fs::DirName(c_.endpoint), 0700)) {
    undo();
    return base::Wrap(e, fmt::format("create parent dir for socket file {}", base::Quote(c_.endpoint)));
  }
  auto l = syncengine::rpc::ListenUnix(c_.endpoint);
  if (!l) {
    undo();
    return base::Wrap(l.error(), "unable to create daemon listener");
  }
  listener = *l;
  logger.Infof("Daemon listening on {}", c_.endpoint);

  // Room for one value lets TrySend keep the result even if Serve fails before Run reaches the
  // select below, for example during onServing. Without the buffer that error would be dropped.
  auto served = base::MakeChan<base::Error>(1);
  // The task holds a plain pointer to the server, which stays valid because undo waits for the
  // task before server goes out of scope.
  serving = base::Go([srv = server.get(), listener, served] { served.TrySend(srv->Serve(listener)); },
                     "file sync daemon server");
  // Called on Run's own task, so a callback that blocks also delays the reaction to ctx and to a
  // server failure.
  if (c_.onServing) c_.onServing();
  base::Error result;
  base::Select(base::OnDone(ctx, [&] { logger.Infof("Terminating due to context cancellation: {}", ctx.Err()); }),
               base::OnRecv(served, [&](base::Error e) {
                 // While ctx is live the server is not expected to return, so even a return
                 // without an error becomes a failure. On cancellation result stays empty and Run
                 // reports success.
                 if (!e) e = base::New("listener closed");
                 logger.Errorf("Daemon server failure: {}", e);
                 result = base::Wrap(e, "daemon server termination");
               }));
  undo();
  return result;
}

// Agent levels are numbers and may lie between the named ones: 2, between Info (0) and Warn (4),
// matches no case and keeps current.
syncengine::Level EngineLevel(logs::Level l, syncengine::Level current) {
  switch (l) {
    case logs::Level::Info: return syncengine::Level::Info;
    case logs::Level::Warn: return syncengine::Level::Warn;
    case logs::Level::Error: return syncengine::Level::Error;
    case logs::Level::Trace: return syncengine::Level::Trace;
    case logs::Level::Debug: return syncengine::Level::Debug;
  }
  return current;
}

}  // namespace

DaemonOption WithLogLevel(const logs::LevelVar& level) {
  logs::Level l = level.Get();
  return [l](daemonConfig& c) { c.logLevel = EngineLevel(l, c.logLevel); };
}

DaemonOption WithLogsWriter(std::shared_ptr<base::Writer> writer) {
  return [writer = std::move(writer)](daemonConfig& c) { c.logsWriter = writer; };
}

DaemonOption WithServing(std::function<void()> fn) {
  return [fn = std::move(fn)](daemonConfig& c) { c.onServing = fn; };
}

DaemonOption WithRPCIdleLimit(base::Duration limit) {
  return [limit](daemonConfig& c) { c.rpcIdleLimit = limit; };
}

// The folder is stored as given. The lock covers only the stored copy and is released before the
// environment is changed.
void SetDefaultStateDir(const std::string& folder) {
  {
    std::lock_guard lock(Setting().mu);
    Setting().dir = folder;
  }
  ::setenv(syncengine::kDataDirectoryEnvironmentVariable, folder.c_str(), 1);
}

std::string getDefaultStateDir() {
  {
    // The lock must end with this block: SetDefaultStateDir below takes the same mutex, which is
    // not recursive, and would deadlock.
    std::lock_guard lock(Setting().mu);
    // Cleaning happens on reading, so a recorded "state/qvsync/" comes back as "state/qvsync"
    // while the environment variable keeps the trailing slash.
    if (!Setting().dir.empty()) return base::url::CleanPath(Setting().dir);
  }
  auto dir = state::DefaultDir();
  if (!dir) {
    logs::Logger().Warn("Failed to get default state directory", "err", dir.error());
    return "";
  }
  auto folder = base::fs::JoinPath(*dir, syncengine::kName);
  SetDefaultStateDir(folder);
  return folder;
}

base::Result<std::unique_ptr<Daemon>> NewDaemon(std::vector<DaemonOption> opts) {
  InstallProtocolHandler();
  daemonConfig c;
  for (auto& o : opts) o(c);
  // The state folder is settled before the endpoint, which is derived from it: folder /x gives
  // /x/daemon/daemon.sock.
  if (c.stateDir.empty()) c.stateDir = getDefaultStateDir();
  if (c.stateDir.empty()) return base::New("compute daemon endpoint: no state folder");
  if (c.endpoint.empty()) c.endpoint = base::fs::JoinPath(c.stateDir, "daemon/daemon.sock");
  if (!c.logsWriter) c.logsWriter = syncengine::StdoutWriter();
  // Sessions name what is synced: the folder is its owner's alone.
  if (auto e = base::fs::MkdirAll(c.stateDir, 0700)) return base::Wrap(e, "create daemon state directory");
  return std::unique_ptr<Daemon>(std::make_unique<daemonImpl>(std::move(c)));
}

// Matches by name prefix: session "abc" keeps "abc_alpha" and "abc_beta", while "abd_beta" is
// stale. With no sessions at all, every cache is stale.
bool isStaleCache(const std::string& cache, const std::vector<std::string>& sessions) {
  for (const auto& s : sessions)
    if (cache.compare(0, s.size(), s) == 0) return false;
  return true;
}

void housekeepCaches(const syncengine::Logger& logger, const std::string& stateDir) {
  auto cachesDir = base::fs::JoinPath(stateDir, "caches");
  auto sessionsDir = base::fs::JoinPath(stateDir, "sessions");
  auto caches = List(cachesDir);
  if (!caches) {
    logger.Warnf("Failed to list the contents of the caches directory {}: {}", cachesDir, caches.error());
    return;
  }
  auto sessions = List(sessionsDir);
  if (!sessions) {
    logger.Warnf("Failed to list the contents of the sessions directory {}: {}", sessionsDir, sessions.error());
    // Give up here and don't go on with an empty list, which would make every cache look stale and
    // remove them all.
    return;
  }
  for (const auto& c : *caches) {
    if (!isStaleCache(c, *sessions)) continue;
    auto path = base::fs::JoinPath(cachesDir, c);
    logger.Infof("Removing cache file {}", path);
    // A failed removal is logged and the loop goes on; the entry is tried again on the next pass.
    if (auto e = base::fs::Remove(path)) logger.Warnf("Failed to remove stale cache file {}: {}", path, e);
  }
}

}  // namespace agent::filesync
