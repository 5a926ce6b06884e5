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
#include "base/fs.h"
#include "base/result.h"

namespace engine::cli::config {

// The shared file-system calls, under the names this package's code uses.
using base::fs::BaseName;
using base::fs::DirName;
using base::fs::ErrnoText;
using base::fs::IsNotExist;
using base::fs::JoinPath;
using base::fs::MkdirAll;
using base::fs::NewPathError;
using base::fs::PathError;
using base::fs::ReadFile;

}  // namespace engine::cli::config
