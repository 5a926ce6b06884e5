// File-system calls of the state package, failing with PathError values
// ("open /x/state.json: permission denied") that callers test by errno
// through the chain (IsNotExist), never by text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fs.h"
#include "base/result.h"

namespace agent::state {

// The shared file-system calls, under the names this package's code uses.
using base::fs::BaseName;
using base::fs::DirName;
using base::fs::IsNotExist;
using base::fs::MkdirAll;
using base::fs::PathError;
using base::fs::ReadFile;
using base::fs::Remove;
using base::fs::Stat;
inline base::Error MakePathError(std::string op, std::string path, int code) {
  return base::fs::NewPathError(std::move(op), std::move(path), code);
}
// Creates dir (and missing parents) 0700, and narrows an existing dir to
// 0700: the folder holds the refresh token.
[[nodiscard]] base::Error MakePrivateDir(const std::string& dir);
// a and b joined with one separator, without cleaning either.
std::string Join(std::string_view a, std::string_view b);

}  // namespace agent::state
