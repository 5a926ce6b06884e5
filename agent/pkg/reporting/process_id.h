// The id of this run of the process: a random UUID made when the process
// starts and fixed for its life. The cloud HTTP client sends it as a header;
// telemetry, the agent and the self-check use it too.
#pragma once

#include <string>

namespace agent::reporting {

// Canonical lower-case UUID v4 text, the same for every call.
const std::string& ProcessID();

}  // namespace agent::reporting
