/*
 * Wraps a few POSIX calls and path operations for the configuration code. A failing call becomes a
 * PathError that keeps the operation, the path and the errno; its text is put together from these,
 * and IsNotExist tests the stored errno rather than the text.
 */
#include "engine/cli/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace engine::cli::config {

std::string PathError::Text() const { return op + " " + path + ": " + ErrnoText(code); }

base::Error NewPathError(std::string op, std::string path, int code) {
  return base::Make<PathError>(std::move(op), std::move(path), code);
}

std::string ErrnoText(int code) {
  std::string s = std::strerror(code);
  // Lowered so that the text reads on after the colon. The cast matters because tolower is
  // undefined for a negative char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsNotExist(const base::Error& err) {
  const auto* pe = base::As<PathError>(err);
  return pe && pe->code == ENOENT;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::filesystem::path(b).lexically_normal().string();
  // An absolute b replaces a, by the rule of the path operator: "/x" with "/y" gives "/y".
  std::string joined = (std::filesystem::path(a) / std::filesystem::path(b)).lexically_normal().string();
  // lexically_normal keeps a trailing separator; a joined file path has none.
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  // The size test keeps "/" whole, where the part after the slash would be empty. "/a/b/" has lost
  // its last slash above and gives "b".
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

base::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return NewPathError("mkdir", path, ENOTDIR);
  }
  // The parent first; a path of one element has none to make.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  // A slash at 0 means the parent is the root, which ends the recursion; "x/y/z" goes through
  // "x/y" to "x".
  if (slash != std::string_view::npos && slash > 0) {
    if (auto err = MkdirAll(std::string(p.substr(0, slash)), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved first, because lstat may overwrite errno.
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return NewPathError("mkdir", path, code);
  }
  return base::Error();
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    // A read may return less than the buffer holds, so only 0 means the end; EINTR just tries
    // again.
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      int code = errno;
      ::close(fd);
      return NewPathError("read", path, code);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace engine::cli::config
