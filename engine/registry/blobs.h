// Values for blob transfers with a registry: the pattern of a ranged
// answer's Content-Range ("bytes 0-1023/4096", the length may be "*"), and
// the error of an upload id that is not a UUID.
//
//   std::smatch m;
//   if (std::regex_match(v, m, registry::ContentRangePattern())) first = m[1], last = m[2], total = m[3];
#pragma once

#include <regex>

#include "base/errors.h"

namespace engine::registry {

// Captures the first and last byte positions and the complete length.
const std::regex& ContentRangePattern();

// "invalid uuid".
const base::Error& ErrInvalidUUID();

}  // namespace engine::registry
