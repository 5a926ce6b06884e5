#include "engine/cli/context/store/atomic_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/core.h>

#include "engine/cli/config/files.h"

namespace engine::cli::context::store {
namespace {

using config::NewPathError;

base::Error validateDestination(const std::string& filename) {
  if (filename.empty()) return base::New("file name is empty");
  std::string dir = config::DirName(filename);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Wrap(NewPathError("stat", dir, errno), "invalid output path");
  if (!S_ISDIR(st.st_mode)) return base::Wrap(NewPathError("stat", dir, ENOTDIR), "invalid output path");
  // lstat: the rename replaces a link itself, never what it points to.
  if (::lstat(filename.c_str(), &st) != 0) {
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

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name, errno);
    }
    done += static_cast<size_t>(w);
  }
  return base::Error();
}

}  // namespace

base::Error WriteFileAtomic(const std::string& filename, std::string_view data, mode_t perm) {
  if (auto err = validateDestination(filename)) return err;
  const std::string dir = config::DirName(filename);
  const std::string prefix = ".tmp-" + config::BaseName(filename);

  static thread_local std::mt19937 rng{std::random_device{}()};
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    temp = config::JoinPath(dir, prefix + std::to_string(rng()));
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return NewPathError("open", temp, errno);
  }
  if (fd < 0) return NewPathError("createtemp", config::JoinPath(dir, prefix + "*"), EEXIST);

  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (auto err = WriteAll(fd, data, temp)) return fail(err);
  if (::fsync(fd) != 0) return fail(NewPathError("sync", temp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(NewPathError("close", temp, errno));
  if (::chmod(temp.c_str(), perm) != 0) return fail(NewPathError("chmod", temp, errno));
  if (::rename(temp.c_str(), filename.c_str()) != 0) {
    int code = errno;
    return fail(base::Errorf("rename {} {}: {}", temp, filename, config::ErrnoText(code)));
  }
  return base::Error();
}

}  // namespace engine::cli::context::store
