// Set-up of the process's log output: the event log's console writer, the
// desktop application's rotating log file, the file-sync daemon's log file,
// and the alignment of the event log's level with the structured logger.
// The program entry calls, in order:
//
//   defaults::SetupZerolog(root_ctx, defaults::kModeDesktop);
//   logs::SetLogger(logs::Slog(std::make_shared<logs::EventHandler>(level)));
//   level->Set(configured_level);
//   defaults::AdjustLogLevel();
//
// Any task may call these at once: the log folder is guarded by a mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/logs/rotating_file.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace agent::defaults {

inline constexpr int kModeConsole = 0;  // console on standard error only
inline constexpr int kModeDesktop = 1;  // console on standard output plus the log file

inline constexpr std::string_view kLogFileName = "quorvane-cloud-desktop.log";
inline constexpr std::string_view kFileSyncLogFileName = "filesync-daemon.log";

// Where SetupZerolog looks and writes; tests replace the folders and sinks.
// Thread-safety: a plain value; one task fills it in.
struct SetupOptions {
  // The user's cache and home folders; by default from the environment.
  std::function<base::Result<std::string>()> user_cache_dir;
  std::function<base::Result<std::string>()> user_home_dir;
  // $XDG_STATE_HOME; empty or relative: <home>/.local/state.
  std::function<std::string()> user_state_dir;
  std::shared_ptr<base::Writer> stdout_writer;  // default: standard output
  std::shared_ptr<base::Writer> stderr_writer;  // default: standard error
  base::Clock* clock = nullptr;                 // default: RealClock()
};

// Replaces the process-wide event log (level info). Mode 0: a console writer
// on standard error. Mode 1: finds the log folder (remembered for LogDir), a
// console writer on standard output and, when a folder was found, the
// rotating log file, closed when ctx ends. Any other mode: no output. Never
// fails: a folder or file that cannot be prepared is logged and left out.
void SetupZerolog(const base::Context& ctx, int mode);
void SetupZerolog(const base::Context& ctx, int mode, SetupOptions opts);

// The folder chosen by mode 1: <state>/Fenwright/quorvane.cloud.desktop, where
// <state> is $XDG_STATE_HOME or <home>/.local/state (on macOS
// <home>/Library/Logs/Fenwright/quorvane.cloud.desktop), or empty when it could not be prepared or mode 1 has not run.
std::string LogDir();

// A rotating writer (5 MB, 20 rotated files, 10 days) for the file-sync
// daemon's log in folder (relative to the working folder when empty).
// Nothing closes it automatically.
std::unique_ptr<logs::RotatingFile> DefaultMutagenLogsWriter(const std::string& folder);

// Sets the event log's level to the lowest level the held structured logger
// has enabled (trace, debug, info, warn or error; unchanged when none is),
// logging "Trace logging enabled" or "Verbose logging enabled" for the first two.
void AdjustLogLevel();

// The user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache) and home
// folder ($HOME). Fail when the environment does not tell.
base::Result<std::string> UserCacheDir();
base::Result<std::string> UserHomeDir();

}  // namespace agent::defaults
