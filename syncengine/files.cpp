/*
 * Replaces a file's content in one step by filling a temporary file and renaming it over the
 * target.
 */
#include "syncengine/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"

namespace syncengine {

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-" + base::NewUUIDv4().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::fs::NewPathError("open", tmp, errno);
  auto fail = [&](const char* op) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fs::NewPathError(op, tmp, e);
  };
  // The mode given to open is reduced by the umask; this sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fs::NewPathError("rename", path, e);
  }
  return base::Error();
}

}  // namespace syncengine
