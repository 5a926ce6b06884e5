#include "engine/registry/blobs.h"

namespace engine::registry {

const std::regex& ContentRangePattern() {
  static const std::regex re("^bytes ([0-9]+)-([0-9]+)/([0-9]+|\\*)$");
  return re;
}

const base::Error& ErrInvalidUUID() {
  static const base::Error& e = *new base::Error(base::Sentinel("invalid uuid"));
  return e;
}

namespace {
// Built before the program's entry, as the other tables here.
[[maybe_unused]] const std::regex& kRangeAtStart = ContentRangePattern();
[[maybe_unused]] const base::Error& kUUIDAtStart = ErrInvalidUUID();
}  // namespace

}  // namespace engine::registry
