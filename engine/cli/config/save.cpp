// ConfigFile::Save: config.json is shared with the CLI, so it is written to
// a temporary file beside it and renamed over it, never changed in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/cli/config/configfile.h"
#include "engine/cli/config/files.h"

namespace engine::cli::config {
namespace {

// Gives path the owner it had, best effort; a file owned by root (user or
// group 0) keeps this process's owner.
void restoreOwner(const std::string& path, const struct stat& before) {
  if (before.st_uid > 0 && before.st_gid > 0) {
    while (::chown(path.c_str(), before.st_uid, before.st_gid) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

base::Error ConfigFile::Save() {
  if (Filename.empty()) return base::New("Can't save config with empty filename");
  const std::string dir = DirName(Filename);
  if (auto err = MkdirAll(dir, 0700)) return err;

  base::StringWriter data;
  if (auto err = SaveToWriter(data)) return err;

  // A config.json that is a symbolic link stays one: the file it points to
  // is replaced. A relative link is read from the link's own folder.
  std::string target = Filename;
  char link[4096];
  ssize_t n = ::readlink(Filename.c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string dest(link, static_cast<size_t>(n));
    target = dest.front() == '/' ? dest : JoinPath(dir, dest);
  }

  // A first save is private; a later one keeps the mode and owner it finds.
  struct stat before {};
  const bool existed = ::stat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  if (auto err = base::fs::WriteFileAtomic(target, data.str(), existed ? before.st_mode & 07777 : 0600)) return err;
  if (existed) restoreOwner(target, before);
  return base::Error();
}

}  // namespace engine::cli::config
