// Bind texts of a container create ("source:target[:options]") read into the
// engine's mount record, for the file-system access block and the bind-mount
// file sync.
//
//   auto m = mounts::ParseBind("/Users/me/src:/src:ro");
//   if (!m) return m.error();        // "mount denied: ..."
//   if (m->Type == "bind") check(m->Source);
//
// Pure functions: any task may call them at once.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/api/types/mount/mount.h"

namespace agent::velkor::mounts {

// Type "bind" for a source beginning with "/", else "volume"; Source and
// Target; ReadOnly from "ro"; BindOptions.Propagation from a propagation
// keyword; Consistency "default", or the options part as written when it
// holds neither "ro" nor a propagation keyword, else the other options
// joined with ",". Fails with "mount denied: the source path "<text>"
// doesn't contains colon" for a text without a colon.
[[nodiscard]] base::Result<engine::api::types::mount::Mount> ParseBind(std::string_view bind);

// The error of a refused bind text.
base::Error mountDeniedError(std::string_view bind, std::string_view reason);

// True for the propagation keywords: private, rprivate, slave, rslave,
// shared, rshared.
bool IsPropagation(std::string_view option);

}  // namespace agent::velkor::mounts
