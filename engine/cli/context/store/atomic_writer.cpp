/*
 * Checks that the target is absent or a regular file, then hands the write to
 * base::fs::WriteFileAtomic. The parent folder is checked before the target, and a missing one is
 * an error, not created.
 */
#include "engine/cli/context/store/atomic_writer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "engine/cli/config/files.h"

namespace engine::cli::context::store {
namespace {

using config::NewPathError;

base::Error validateDestination(const std::string& filename) {
  if (filename.empty()) return base::New("file name is empty");
  std::string dir = config::DirName(filename);
  struct stat st;
  // stat follows links, so a parent that is a symbolic link to a folder passes.
  if (::stat(dir.c_str(), &st) != 0) return base::Wrap(NewPathError("stat", dir, errno), "invalid output path");
  // stat succeeded here and left no error code to report, so ENOTDIR is supplied by hand.
  if (!S_ISDIR(st.st_mode)) return base::Wrap(NewPathError("stat", dir, ENOTDIR), "invalid output path");
  // lstat: the rename replaces a link itself, never what it points to.
  if (::lstat(filename.c_str(), &st) != 0) {
    // A name not yet in use is a valid target: the write creates it.
    if (errno == ENOENT) return base::Error();
    return base::Wrap(NewPathError("lstat", filename, errno), "failed to stat output path");
  }
  mode_t m = st.st_mode;
  if (S_ISREG(m)) return base::Error();
  if (S_ISDIR(m)) return base::New("cannot write to a directory");
  if (S_ISLNK(m)) return base::New("cannot write to a symbolic link directly");
  if (S_ISFIFO(m)) return base::New("cannot write to a named pipe (FIFO)");
  if (S_ISSOCK(m)) return base::New("cannot write to a socket");
  if (S_ISCHR(m)) return base::New("cannot write to a character device file");
  if (S_ISBLK(m)) return base::New("cannot write to a block device file");
  return base::Errorf("unsupported file mode: {:#o}", static_cast<unsigned>(m));
}

}  // namespace

base::Error WriteFileAtomic(const std::string& filename, std::string_view data, mode_t perm) {
  if (auto err = validateDestination(filename)) return err;
  return base::fs::WriteFileAtomic(filename, data, perm);
}

}  // namespace engine::cli::context::store
