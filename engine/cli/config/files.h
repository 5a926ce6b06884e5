// File-system steps shared by the CLI configuration and its context store,
// with failures that read as "open /x/config.json: permission denied" and
// keep the errno, so that a missing file is told apart from other faults.
//
//   auto text = config::ReadFile(path);
//   if (!text && config::IsNotExist(text.error())) ...   // through any wrapping
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace engine::cli::config {

// A failed operation on a path: "<op> <path>: <reason>".
class PathError : public base::ErrorNode {
 public:
  PathError(std::string op, std::string path, int code) : op(std::move(op)), path(std::move(path)), code(code) {}
  std::string Text() const override;

  std::string op;
  std::string path;
  int code;  // errno
};

base::Error NewPathError(std::string op, std::string path, int code);

// strerror with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int code);

// True when a PathError in the chain says the file or folder does not exist.
bool IsNotExist(const base::Error& err);

// a/b with redundant separators and "." elements removed; "b" when a is
// empty.
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path ("." when there is none).
std::string DirName(std::string_view path);
// The last element of a path.
std::string BaseName(std::string_view path);

// Creates path and every missing parent with mode perm (less the umask).
// An existing folder is no error; an existing non-folder fails with ENOTDIR.
[[nodiscard]] base::Error MkdirAll(const std::string& path, mode_t perm);

// The whole content of a file.
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path);

}  // namespace engine::cli::config
