/*
 * Builds the version's text and number, and the agent's path and start command, from the constants
 * in the header.
 */
#include "syncengine/version.h"

#include <cstdlib>

#include <fmt/core.h>

namespace syncengine {

std::string VersionText() { return fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch); }

// Version 0.1.0 gives 100; numbers stay distinct and ordered while minor and patch are below 100.
uint32_t VersionNumber() { return kVersionMajor * 10000 + kVersionMinor * 100 + kVersionPatch; }

std::string DefaultAgentPath() { return fmt::format("/usr/local/bin/{}-{}", kName, VersionText()); }

std::string AgentPath() {
  const char* v = std::getenv("QVSYNC_AGENT_PATH");
  if (v && *v) return v;
  return DefaultAgentPath();
}

std::string AgentCommand(const std::string& path) { return fmt::format("{} synchronizer", path); }

}  // namespace syncengine
