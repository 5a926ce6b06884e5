// File-system calls whose failures read as "open /x/state.json: permission
// denied" and keep the errno, so callers tell a missing file from other
// faults through any wrapping, never by text.
//
//   auto text = base::fs::ReadFile(path);
//   if (!text && base::fs::IsNotExist(text.error())) ...
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace base::fs {

// A failed operation on a path: "<op> <path>: <errno text>".
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int code) : op(std::move(op)), path(std::move(path)), code(code) {}
  std::string Text() const override;

  std::string op;
  std::string path;
  int code;  // errno
};

Error NewPathError(std::string op, std::string path, int code);

// strerror with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int code);

// True when a PathError in the chain says the path does not exist.
bool IsNotExist(const Error& err);
// True when a PathError in the chain says the path exists already.
bool IsExist(const Error& err);

// The whole content of the file.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its missing parents with mode (before the umask);
// an existing folder is fine, an existing file is ENOTDIR.
[[nodiscard]] Error MkdirAll(const std::string& path, mode_t mode);
[[nodiscard]] Result<struct stat> Stat(const std::string& path);
// Removes a file (not a folder).
[[nodiscard]] Error Remove(const std::string& path);

// What WriteFileAtomic does when path exists.
enum class Existing {
  kReplace,  // the file is replaced in one step
  kKeep,     // the write fails with an error for which IsExist holds
};

// The write permissions that let users other than a file's owner change
// it: WriteFileAtomic never gives them.
inline constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Writes data as the whole content of path so that a reader, or a crash,
// sees the old file or the new one, never a part: the data goes to a
// temporary file beside path (created 0600, then given mode without
// kWritableByOthers, which the umask does not narrow), is synced, takes
// path's place, and the folder is synced so the new name is on disk when
// the call returns. The folder must exist. On failure path is as it was
// and no temporary file is left. A path that is a symbolic link is
// replaced by the file, not followed.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                    Existing existing = Existing::kReplace);

// a/b with redundant separators and "." elements removed; b when a is empty.
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path ("." when there is none, "/" for the root).
std::string DirName(std::string_view path);
// The last element of a path.
std::string BaseName(std::string_view path);

}  // namespace base::fs
