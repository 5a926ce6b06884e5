// File-system calls of the state package, failing with PathError values
// ("open /x/state.json: permission denied") that callers test by errno
// through the chain (IsNotExist), never by text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace agent::state {

// A failed operation on a path: "<op> <path>: <errno text>".
class PathError : public base::ErrorNode {
 public:
  PathError(std::string op, std::string path, int code) : op(std::move(op)), path(std::move(path)), code(code) {}
  std::string Text() const override;

  std::string op;
  std::string path;
  int code;  // errno
};

base::Error MakePathError(std::string op, std::string path, int code);
// True when a PathError in the chain says the path does not exist.
bool IsNotExist(const base::Error& err);

// The whole content of the file.
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its missing parents with mode (before the umask);
// an existing folder is fine.
[[nodiscard]] base::Error MkdirAll(const std::string& path, mode_t mode);
[[nodiscard]] base::Result<struct stat> Stat(const std::string& path);
[[nodiscard]] base::Error Remove(const std::string& path);

// The folder part of path ("." when it has none), and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string Join(std::string_view a, std::string_view b);

}  // namespace agent::state
