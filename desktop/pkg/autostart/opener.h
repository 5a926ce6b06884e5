// Opening a folder or a URL with the desktop's own program for it
// (xdg-open on Linux, open on macOS), and the open-folder action of the menu.
//
//   autostart::OpenDir(logs_dir, log);                 // the system's opener
//   autostart::OpenDir(dir, log, recording_opener);    // tests
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/clock.h"
#include "base/errors.h"

namespace desktop::autostart {

// Open may be called from any task at once.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens target. The error is a failure to start the opener, or its own
  // failure (a non-zero status, with what it said) within its time limit.
  [[nodiscard]] virtual base::Error Open(const std::string& target) = 0;
};

// How long SystemOpener waits for the opener's verdict; one still running
// then counts as having handed target over.
inline constexpr base::Duration kOpenWait = std::chrono::seconds(10);

// The desktop's opener: the program is found on PATH now, then runs on a
// task of its own with target as its only argument (never through a shell),
// and Open waits up to kOpenWait for its status.
std::shared_ptr<Opener> SystemOpener();

// Shows the folder in the file browser. A start failure is logged at info
// as "Error while opening explorer" with `err`.
void OpenDir(const std::string& path, const agent::logs::Slog& log, Opener& opener = *SystemOpener());

}  // namespace desktop::autostart
