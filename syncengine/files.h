// Small file helpers of the engine's data folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace syncengine {

// Writes data to path through a temporary file in the same folder, synced
// and renamed into place, with the given mode: readers see the old content
// or the new, never a part.
[[nodiscard]] base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace syncengine
