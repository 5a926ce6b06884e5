// The notification icon: a PNG built into the program, written at every
// start to "qxc-notification.png" in the application's cache folder so the
// desktop's notification service can read it.
//
//   auto path = notifier::ExtractNotificationIcon();   // the file's path or an error
//
// Any task may call these; concurrent writers replace the file whole.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop::ui::notifier {

inline constexpr const char* kIconFileName = "qxc-notification.png";

// The built-in image.
std::string_view NotificationIcon();

// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache) with
// "Fenwright/quorvane.cloud.desktop", made 0700 with its parents. Fails with
// "failed to get a user cache dir path: <cause>" or "failed to create a
// directory in a user cache dir: <cause>".
[[nodiscard]] base::Result<std::string> PrepareCacheDir();

// Writes the built-in image to the cache folder (0600) and returns its path.
// Fails with "prepare cache dir: <cause>" or "failed to write extracted
// notification icon: <cause>".
[[nodiscard]] base::Result<std::string> ExtractNotificationIcon();

}  // namespace desktop::ui::notifier
