#include "base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace base::fs {

std::string PathError::Text() const { return op + " " + path + ": " + ErrnoText(code); }

Error NewPathError(std::string op, std::string path, int code) {
  return Make<PathError>(std::move(op), std::move(path), code);
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string s = strerror_r(code, buf, sizeof buf);
  // "Bad address" reads "bad address", but an acronym ("EOF ...") stays.
  if (!(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s = LowerFirst(std::move(s));
  return s;
}

bool IsNotExist(const Error& err) {
  const auto* pe = As<PathError>(err);
  return pe && pe->code == ENOENT;
}

bool IsExist(const Error& err) {
  const auto* pe = As<PathError>(err);
  return pe && pe->code == EEXIST;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return NewPathError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return NewPathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return NewPathError("mkdir", path, code);
  }
  return Error();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, errno);
  return st;
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return NewPathError("remove", path, errno);
  return Error();
}

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", dir, errno);
  Cleanup close_fd([fd] { ::close(fd); });
  if (::fsync(fd) != 0) return NewPathError("sync", dir, errno);
  return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Existing existing) {
  const std::string dir = DirName(path);
  // Random, so that several processes may write the same folder at once.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = RandomBytes(6);
    if (!suffix) return suffix.error();
    temp = JoinPath(dir, "." + BaseName(path) + "." + HexEncode(*suffix) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return NewPathError("open", temp, errno);
  }
  if (fd < 0) return NewPathError("open", temp, EEXIST);
  Cleanup remove_temp([&] { ::unlink(temp.c_str()); });
  Cleanup close_fd([&] { ::close(fd); });

  if (auto err = WriteAll(fd, data, temp)) return err;
  // What this process writes is its user's to change alone: a file that
  // sets where secrets go, or what runs, would otherwise be anyone's.
  if (::fchmod(fd, mode & ~kWritableByOthers) != 0) return NewPathError("chmod", temp, errno);
  if (::fsync(fd) != 0) return NewPathError("sync", temp, errno);
  close_fd.Cancel();
  if (::close(fd) != 0) return NewPathError("close", temp, errno);

  if (existing == Existing::kReplace) {
    // The text of a failed rename names both paths: "rename a b: ...".
    if (::rename(temp.c_str(), path.c_str()) != 0) return NewPathError("rename", temp + " " + path, errno);
    remove_temp.Cancel();
  } else {
    // link fails on an existing name where rename would replace it.
    if (::link(temp.c_str(), path.c_str()) != 0) return NewPathError("link", temp + " " + path, errno);
    remove_temp.Run();
  }
  return SyncDir(dir);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::filesystem::path(b).lexically_normal().string();
  std::string joined = (std::filesystem::path(a) / std::filesystem::path(b)).lexically_normal().string();
  // lexically_normal keeps a trailing separator; a joined file path has none.
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace base::fs
