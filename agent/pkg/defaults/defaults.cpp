/*
 * Sets up where log events go and how verbose they are. SetupZerolog picks the sinks by mode: the
 * console alone, or the console and a rotating file in a log folder that is created and tried out
 * first. The chosen folder is kept in a mutex-guarded global that LogDir reads. The event logger
 * starts at Info, and AdjustLogLevel later copies the level of the process logger to it; it has to
 * run after the setup, which installs a new event logger.
 */
#include "agent/pkg/defaults/defaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/pkg/logs/console_writer.h"
#include "agent/pkg/logs/event.h"
#include "agent/pkg/logs/fd_writer.h"
#include "agent/pkg/logs/logs.h"

namespace agent::defaults {

namespace fs = std::filesystem;

namespace {

// Allocated and not freed, here and in Dir(), so that both stay usable while other statics are
// destroyed at exit.
std::mutex& DirMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string& Dir() {
  static std::string* d = new std::string();
  return *d;
}

// Reads errno, so it has to be called before anything else can change it.
base::Error SysError(const std::string& what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Creates dir and its missing parents, each with permission 0700.
base::Error MakeDirs(const fs::path& dir) {
  // The parent of a relative path such as "logs" is empty, which ends the recursion; an absolute
  // path ends at a folder that exists.
  if (dir.empty()) return base::Error();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    // stat succeeded and left no error behind, so errno is set by hand for SysError to describe.
    errno = ENOTDIR;
    return SysError("mkdir", dir.string());
  }
  if (auto err = MakeDirs(dir.parent_path())) return err;
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir.string());
  return base::Error();
}

// The log folder, or empty; failures are logged on the held logger, which is
// still the default one at this point of the start.
std::string FindLogDir(const SetupOptions& opts) {
  auto log = logs::Logger();
  // A failed cache folder lookup turns file logging off, although the log folder is not built from
  // that path.
  if (auto cache = opts.user_cache_dir(); !cache) {
    log.Info("Failed to get user cache dir", "err", cache.error());
    return "";
  }
  auto home = opts.user_home_dir();
  if (!home) {
    log.Warn("Failed to get user home dir", "err", home.error());
    return "";
  }
#ifdef __APPLE__
  fs::path dir = fs::path(*home) / "Library" / "Logs" / "Fenwright" / "quorvane.cloud.desktop";
#else
  // Logs are state a user keeps but need not back up: the XDG state folder.
  fs::path state = fs::path(*home) / ".local" / "state";
  // A relative XDG path is ignored and the folder under the home is used.
  if (std::string xdg = opts.user_state_dir(); !xdg.empty() && xdg[0] == '/') state = xdg;
  fs::path dir = state / "Fenwright" / "quorvane.cloud.desktop";
#endif
  if (auto err = MakeDirs(dir)) {
    log.Warn("Cannot create the log directory", "err", err);
    return "";
  }
  fs::path file = dir / kLogFileName;
  // Opening for append tries out write access now, creating the file for its owner alone if needed
  // and leaving existing content alone. A failure here means logging goes on without a file.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Warn("Cannot open the log file for writing", "err", SysError("open", file.string()));
    return "";
  }
  ::close(fd);
  return dir.string();
}

logs::RotatingFileOptions RotationOf(std::string path, base::Clock* clock) {
  logs::RotatingFileOptions o;
  o.path = std::move(path);
  // The file may grow to 5 MiB, with up to 20 older ones kept for at most 10 days.
  o.max_size = 5 * 1024 * 1024;
  o.max_backups = 20;
  o.max_age = std::chrono::hours(24 * 10);
  o.clock = clock;
  return o;
}

}  // namespace

base::Result<std::string> UserCacheDir() {
  // A variable that is set but empty counts as unset.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::New("neither $XDG_CACHE_HOME nor $HOME are defined");
  return std::string(home) + "/.cache";
}

base::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::New("$HOME is not defined");
  return std::string(home);
}

void SetupZerolog(const base::Context& ctx, int mode) { SetupZerolog(ctx, mode, SetupOptions{}); }

void SetupZerolog(const base::Context& ctx, int mode, SetupOptions opts) {
  // Fills in just what the caller left out, so a test can replace single sources.
  if (!opts.user_cache_dir) opts.user_cache_dir = UserCacheDir;
  if (!opts.user_home_dir) opts.user_home_dir = UserHomeDir;
  if (!opts.user_state_dir) opts.user_state_dir = [] {
    const char* v = std::getenv("XDG_STATE_HOME");
    return std::string(v ? v : "");
  };
  if (!opts.stdout_writer) opts.stdout_writer = logs::Stdout();
  if (!opts.stderr_writer) opts.stderr_writer = logs::Stderr();
  base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();

  std::vector<std::shared_ptr<logs::EventSink>> sinks;
  if (mode == kModeConsole) {
    sinks.push_back(std::make_shared<logs::ConsoleWriter>(opts.stderr_writer, logs::ColorsFromEnvironment()));
  } else if (mode == kModeDesktop) {
    std::string dir = FindLogDir(opts);
    {
      // The lock covers the assignment alone; the file work of FindLogDir is done before it. An
      // empty result is stored too, replacing the folder of an earlier setup.
      std::lock_guard<std::mutex> lk(DirMutex());
      Dir() = dir;
    }
    sinks.push_back(std::make_shared<logs::ConsoleWriter>(opts.stdout_writer, logs::ColorsFromEnvironment()));
    if (!dir.empty()) {
      auto file = std::make_shared<logs::RotatingFile>(
          RotationOf((fs::path(dir) / kLogFileName).string(), &clock));
      // Runs once, when the root context ends (never for one that cannot end).
      base::AfterFunc(ctx, [file] { file->Close().Ignore(); });
      // The callback above and this sink share the file, so it lives until both let go. Colours
      // are off, as escape codes would clutter a file.
      sinks.push_back(std::make_shared<logs::ConsoleWriter>(file, false));
    }
  }
  // A mode that matches neither branch gets here with no sinks.
  logs::SetEventLog(logs::EventLogger::New(std::move(sinks), logs::Level::Info, clock));
}

std::string LogDir() {
  // The copy is made under the lock, so the caller's string is not affected by a later setup.
  std::lock_guard<std::mutex> lk(DirMutex());
  return Dir();
}

std::unique_ptr<logs::RotatingFile> DefaultMutagenLogsWriter(const std::string& folder) {
  // Without a folder the name is relative, so the file lands in the current working folder.
  std::string path = folder.empty() ? std::string(kFileSyncLogFileName)
                                    : (fs::path(folder) / kFileSyncLogFileName).string();
  logs::Logger().Debug("File-sync daemon logs are written to the file", "path", path);
  return std::make_unique<logs::RotatingFile>(RotationOf(path, nullptr));
}

void AdjustLogLevel() {
  auto log = logs::Logger();
  auto events = logs::EventLog();
  using logs::Level;
  // Goes from the most verbose level down and stops at the first one enabled, since a logger that
  // lets Trace through also lets through the levels after it. If none is enabled, the event level
  // stays as it was.
  if (log.Enabled(Level::Trace)) {
    events->SetLevel(Level::Trace);
    events->Trace().Msg("Trace logging enabled");
  } else if (log.Enabled(Level::Debug)) {
    events->SetLevel(Level::Debug);
    events->Debug().Msg("Verbose logging enabled");
  } else if (log.Enabled(Level::Info)) {
    events->SetLevel(Level::Info);
  } else if (log.Enabled(Level::Warn)) {
    events->SetLevel(Level::Warn);
  } else if (log.Enabled(Level::Error)) {
    events->SetLevel(Level::Error);
  }
}

}  // namespace agent::defaults
