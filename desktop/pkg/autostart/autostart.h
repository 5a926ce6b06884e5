// The login item: the shell starts with the user's session when it is on.
// On Linux it is an XDG autostart entry ("~/.config/autostart"); on macOS a
// launch-agent property list ("~/Library/LaunchAgents"). Either way the item
// is on exactly when its file exists, and holds the executable's path alone.
//
//   auto item = autostart::New();
//   if (!item) return;                 // no executable path: no menu entry
//   if (!item->IsEnabled()) item->Enable().Ignore();
//
// An Autostart is a plain value; its operations touch only its file, so
// several tasks may use copies at once (the last write wins).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/result.h"

namespace desktop::autostart {

inline constexpr std::string_view kName = "quorvane.desktop";
inline constexpr std::string_view kDisplayName = "Quorvane Desktop";

// Which file the item is written as.
enum class Format {
  kDesktopEntry,  // XDG autostart entry: <config>/autostart/<name>.desktop
  kPropertyList,  // launch agent: <home>/Library/LaunchAgents/<name>.plist
};

// The format of this build: the property list on macOS, else the entry.
Format NativeFormat();

struct Autostart {
  std::string Name;
  std::string DisplayName;
  // The command to run: the executable's path alone.
  std::vector<std::string> Exec;
  // Where the file lives, fixed when the item is made.
  std::string path;
  Format format = NativeFormat();

  // Writes the file (folder made with 0777 less the umask, file 0666 less
  // the umask), replacing it in one step when it exists.
  [[nodiscard]] base::Error Enable() const;
  // Removes the file; a missing file is an error.
  [[nodiscard]] base::Error Disable() const;
  bool IsEnabled() const;
};

// The item for the running executable, placed from HOME (and, for the
// autostart entry, XDG_CONFIG_HOME when it holds an absolute path). Fails
// with "determine executable path: <reason>".
[[nodiscard]] base::Result<Autostart> New();
// The same for a given executable path and format, for tests and callers
// that know the path.
Autostart NewFor(std::string executable, Format format = NativeFormat());

// Rewrites the item with the current executable path when it is on, so it
// follows a moved or updated application. Never reports a failure.
void ReEnableWithCurrentPath();

// The file contents, exposed for tests.
// A standard XML property list (Label, ProgramArguments, RunAtLoad,
// AbandonProcessGroup), with every text escaped for XML.
std::string PropertyList(std::string_view name, const std::vector<std::string>& command);
// A Desktop Entry whose Exec quotes each argument as desktop-entry readers
// expect (reserved characters escaped inside double quotes, then the value's
// own backslash escapes; "%" doubled).
std::string DesktopEntry(std::string_view display_name, const std::vector<std::string>& command);

}  // namespace desktop::autostart
