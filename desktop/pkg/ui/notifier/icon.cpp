/*
 * Turns image bytes linked into the program into a file that other processes can open. The cache
 * root comes from the environment, the application's folder is created below it, and the bytes are
 * written there. A failing step returns at once and puts its own text in front of the cause, so a
 * message reads from the outer step inwards. Nothing is remembered between calls: each one repeats
 * all the steps and rewrites the file.
 */
#include "desktop/pkg/ui/notifier/icon.h"

#include <stdlib.h>

#include "agent/pkg/logs/logs.h"
#include "base/fs.h"

namespace desktop::ui::notifier {

// Generated from qxc-notification.png by the build.
extern const unsigned char kNotificationIconPNG[];
extern const size_t kNotificationIconSize;

std::string_view NotificationIcon() {
  // The length is passed explicitly because a PNG contains zero bytes, which would cut short a
  // view built from the pointer alone.
  return {reinterpret_cast<const char*>(kNotificationIconPNG), kNotificationIconSize};
}

namespace {

base::Result<std::string> UserCacheDir() {
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  // An empty variable counts as unset; taken as it is, it would put the folder directly under "/".
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg);
  const char* home = ::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.cache";
  return base::New("neither $XDG_CACHE_HOME nor $HOME are defined");
}

}  // namespace

base::Result<std::string> PrepareCacheDir() {
  auto root = UserCacheDir();
  if (!root.ok()) return base::Wrap(root.error(), "failed to get a user cache dir path");
  std::string dir = *root + "/Fenwright/quorvane.cloud.desktop";
  if (auto err = base::fs::MkdirAll(dir, 0700)) return base::Wrap(err, "failed to create a directory in a user cache dir");
  return dir;
}

base::Result<std::string> ExtractNotificationIcon() {
  auto dir = PrepareCacheDir();
  if (!dir.ok()) return base::Wrap(dir.error(), "prepare cache dir");
  std::string path = *dir + "/" + kIconFileName;
  // Written whole through a temporary file: a reader never sees half an
  // image, and a failed write leaves no broken file behind.
  if (auto err = base::fs::WriteFileAtomic(path, NotificationIcon(), 0600)) {
    return base::Wrap(err, "failed to write extracted notification icon");
  }
  agent::logs::Logger().Debug("Successfully prepared notification icon", "path", path);
  return path;
}

}  // namespace desktop::ui::notifier
