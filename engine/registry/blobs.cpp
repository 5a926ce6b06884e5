/*
 * Parses a Content-Range header value into checked 64-bit positions and holds the shared
 * invalid-UUID error. A pattern checks the form, then the numbers are converted and compared, so a
 * range that comes back is not empty and lies within its length if that is known.
 */
#include "engine/registry/blobs.h"

#include <charconv>
#include <string>

#include <re2/re2.h>

namespace engine::registry {

const re2::RE2& ContentRangePattern() {
  static const re2::RE2& re = *new re2::RE2("^bytes ([0-9]+)-([0-9]+)/([0-9]+|\\*)$");
  return re;
}

namespace {

bool ReadPosition(std::string_view digits, int64_t* out) {
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // from_chars reports an overflow through ec, so 9223372036854775808 fails; the pointer check
  // refuses digits followed by anything else.
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

}  // namespace

base::Result<ContentRange> ParseContentRange(std::string_view value) {
  // These are views into value; the match does not copy the digits.
  re2::StringPiece first, last, length;
  if (!re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), ContentRangePattern(), &first, &last,
                           &length)) {
    return base::New("invalid Content-Range");
  }
  ContentRange r;
  if (!ReadPosition({first.data(), first.size()}, &r.first) || !ReadPosition({last.data(), last.size()}, &r.last)) {
    return base::New("invalid Content-Range: position out of range");
  }
  // A star means that the total is unknown; r.length is then not set.
  if (length != "*") {
    int64_t n = 0;
    if (!ReadPosition({length.data(), length.size()}, &n)) return base::New("invalid Content-Range: length out of range");
    r.length = n;
  }
  // Both positions are inclusive, so with length 10 the range 0-9 passes and 0-10 fails; 5-4 is
  // refused as empty.
  if (r.last < r.first || (r.length && r.last >= *r.length)) return base::New("invalid Content-Range: empty or past the length");
  return r;
}

const base::Error& ErrInvalidUUID() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid uuid"));
  return e;
}

namespace {
// Built before the program's entry, as the other tables here.
[[maybe_unused]] const re2::RE2& kRangeAtStart = ContentRangePattern();
[[maybe_unused]] const base::Error& kUUIDAtStart = ErrInvalidUUID();
}  // namespace

}  // namespace engine::registry
