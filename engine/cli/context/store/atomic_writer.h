// Writing a file that other programs read at any time: the data goes to a
// temporary file beside it, is synced, and is renamed over the old file, so
// readers see the old content or the new, never a part.
//
//   if (auto err = WriteFileAtomic(dir + "/meta.json", json, 0644)) return err;
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace engine::cli::context::store {

// Writes data to filename with mode perm. A filename that exists and is no
// regular file (folder, symbolic link, socket, named pipe, device) is refused
// before anything is written. On failure the old file is as it was and no
// temporary file is left.
[[nodiscard]] base::Error WriteFileAtomic(const std::string& filename, std::string_view data, mode_t perm);

}  // namespace engine::cli::context::store
