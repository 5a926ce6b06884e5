// Values for blob transfers with a registry: a ranged answer's Content-Range
// ("bytes 0-1023/4096", the length may be "*"), and the error of an upload
// id that is not a UUID.
//
//   auto r = registry::ParseContentRange(resp.header.Get("Content-Range"));
//   if (!r) return r.error();
//   next = r->last + 1;
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace engine::registry {

// "bytes <first>-<last>/<length>": captures the first and last byte
// positions and the complete length ("*" when unknown). RE2, so a header of
// any length is matched without recursion.
const re2::RE2& ContentRangePattern();

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> length;  // none for "*"
};

// The range of a Content-Range value. Fails with "invalid Content-Range" for
// another form, a position or length past int64, a last position before the
// first, or a range that ends at or past the length.
[[nodiscard]] base::Result<ContentRange> ParseContentRange(std::string_view value);

// "invalid uuid".
const base::Error& ErrInvalidUUID();

}  // namespace engine::registry
