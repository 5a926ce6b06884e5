/*
 * Works out where the engine keeps its files and creates the folders on demand. DataDirectory only
 * computes a path, while Subdirectory makes folders. DefaultEndpoint chains the two and passes on
 * the first error.
 */
#include "syncengine/datadir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"

namespace syncengine {

base::Result<std::string> DataDirectory() {
  if (const char* v = std::getenv(kDataDirectoryEnvironmentVariable)) {
    std::string dir = v;
    if (dir.empty()) return base::Errorf("{} is set but empty", kDataDirectoryEnvironmentVariable);
    if (dir[0] != '/') return base::Errorf("{} is not an absolute path", kDataDirectoryEnvironmentVariable);
    return dir;
  }
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  // An empty HOME counts as unset, and the user database is asked instead. If that gives nothing
  // either, the call fails rather than yield a path relative to the working folder.
  if (h.empty()) {
    if (struct passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
  }
  if (h.empty()) return base::New("unable to compute the home folder");
  return base::fs::JoinPath(h, ".qvsync");
}

base::Result<std::string> Subdirectory(const std::string& data_dir, const std::string& name) {
  if (auto e = base::fs::MkdirAll(data_dir, 0700)) return e;
  std::string dir = base::fs::JoinPath(data_dir, name);
  if (auto e = base::fs::MkdirAll(dir, 0700)) return e;
  return dir;
}

base::Result<std::string> DefaultEndpoint() {
  auto data = DataDirectory();
  if (!data) return data.error();
  auto dir = Subdirectory(*data, "daemon");
  if (!dir) return dir.error();
  return base::fs::JoinPath(*dir, "daemon.sock");
}

}  // namespace syncengine
