#include "agent/pkg/reporting/process_id.h"

#include "base/crypto.h"

namespace agent::reporting {

const std::string& ProcessID() {
  static const std::string* id = new std::string(base::NewUUIDv4());
  return *id;
}

namespace {
// Made while the program initialises, before any task runs.
[[maybe_unused]] const std::string& made_at_start = ProcessID();
}  // namespace

}  // namespace agent::reporting
