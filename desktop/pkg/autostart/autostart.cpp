/*
 * Turns the login item on and off by writing or removing one file in the user's home or config
 * folder. New finds the running executable and hands it to NewFor, which fixes the file's path
 * from the environment at that moment; Enable, Disable and IsEnabled then work on that path alone.
 * Later changes to HOME do not move an existing item.
 */
#include "desktop/pkg/autostart/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/fs.h"

namespace desktop::autostart {

Format NativeFormat() {
#ifdef __APPLE__
  return Format::kPropertyList;
#else
  return Format::kDesktopEntry;
#endif
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string FilePath(Format format) {
  std::string home = Env("HOME");
  if (format == Format::kPropertyList) {
    return base::fs::JoinPath(home, "Library/LaunchAgents/" + std::string(kName) + ".plist");
  }
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative value is ignored like an empty one: "conf" gives <home>/.config.
  if (config.empty() || config[0] != '/') config = base::fs::JoinPath(home, ".config");
  return base::fs::JoinPath(config, "autostart/" + std::string(kName) + ".desktop");
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for a moment, for every task).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The digits are octal: "0022" is read as 022, and strtoul skips the blanks before them.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fs::NewPathError("readlink", "/proc/self/exe", errno);
  if (n == 0) return base::New("cannot find executable path");
  // readlink adds no terminator, so its count sets the length.
  buf.resize(static_cast<size_t>(n));
  if (buf[0] != '/') {
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size())) return base::fs::NewPathError("getwd", ".", errno);
    buf = base::fs::JoinPath(cwd.c_str(), buf);
  }
  return buf;
}

}  // namespace

Autostart NewFor(std::string executable, Format format) {
  return Autostart{.Name = std::string(kName),
                   .DisplayName = std::string(kDisplayName),
                   .Exec = {std::move(executable)},
                   .path = FilePath(format),
                   .format = format};
}

base::Result<Autostart> New() {
  auto exe = ExecutablePath();
  if (!exe) return base::Wrap(exe.error(), "determine executable path");
  return NewFor(*exe);
}

base::Error Autostart::Enable() const {
  if (auto err = base::fs::MkdirAll(base::fs::DirName(path), 0777)) return err;
  std::string content =
      format == Format::kPropertyList ? PropertyList(Name, Exec) : DesktopEntry(DisplayName, Exec);
  // With a mask of 022 the mode is 0644; with 077 it is 0600.
  return base::fs::WriteFileAtomic(path, content, 0666 & ~CurrentUmask());
}

base::Error Autostart::Disable() const { return base::fs::Remove(path); }

bool Autostart::IsEnabled() const { return base::fs::Stat(path).ok(); }

void ReEnableWithCurrentPath() {
  auto item = New();
  // Enable creates a missing file, so without this check an item that is off would be turned on.
  if (!item || !item->IsEnabled()) return;
  item->Enable().Ignore();
}

}  // namespace desktop::autostart
