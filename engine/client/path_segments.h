// A check for texts that go into a request path as they are (not trimmed,
// possibly empty): a "." or ".." segment would move the request to another
// route of the engine, so it is refused before anything is sent.
//
//   if (auto err = refuseDotSegments("container", id)) return err;
#pragma once

#include <string_view>

#include "base/errors.h"
#include "engine/client/errdefs.h"

namespace engine::client {

// Fails, of the invalid-argument kind, with "invalid <object> name or ID
// "<text>": "." and ".." path segments are not allowed" when a
// "/"-separated segment of text is "." or "..".
[[nodiscard]] inline base::Error refuseDotSegments(std::string_view object, std::string_view text) {
  for (std::string_view rest = text;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") {
      return base::New(kInvalidParameter,
                       fmt::format("invalid {} name or ID {}: \".\" and \"..\" path segments are not allowed", object,
                                   base::Quote(text)));
    }
    if (slash == std::string_view::npos) return base::Error();
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace engine::client
