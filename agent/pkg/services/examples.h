// The example service files that every start writes into the services
// folder, each under its own name followed by ".example".
#pragma once

#include <string_view>
#include <vector>

namespace agent::services {

// Read-only after the first call; any task may use it.
struct EmbeddedFile {
  std::string_view name;  // "postgres.toml"
  std::string_view data;
};

// The embedded "examples" folder, in name order.
const std::vector<EmbeddedFile>& Examples();

}  // namespace agent::services
