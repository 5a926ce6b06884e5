// The engine's name and version, and where its agent program lives on a
// remote host. The agent and the engine must be of the same version: the
// version handshake refuses any other.
#pragma once

#include <cstdint>
#include <string>

namespace syncengine {

inline constexpr const char* kName = "qvsync";
inline constexpr uint32_t kVersionMajor = 0;
inline constexpr uint32_t kVersionMinor = 1;
inline constexpr uint32_t kVersionPatch = 0;

// "0.1.0".
std::string VersionText();
// The version as one number for records: major*10000 + minor*100 + patch.
uint32_t VersionNumber();

// The agent program's default path on a remote host: "/usr/local/bin/"
// followed by the engine's name, "-" and the version.
std::string DefaultAgentPath();
// The agent path setting: the environment variable QVSYNC_AGENT_PATH when
// it is set and not empty, else DefaultAgentPath().
std::string AgentPath();
// The remote command that starts the agent: "<path> synchronizer".
std::string AgentCommand(const std::string& path);

}  // namespace syncengine
