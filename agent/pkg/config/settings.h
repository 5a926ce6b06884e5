// The settings the configuration holds, as plain records: the options handed
// to the agent and its lease manager (AgentGlobalOptions) and the desktop
// options after them (Settings). Config::Get() hands out a copy:
//
//   config::Settings s = cfg->Get();
//   if (s.Tunnel) ...                       // AgentGlobalOptions' fields
//   agent.Start(cfg->AgentOptions());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/pkg/config/log_level.h"
#include "base/clock.h"

namespace agent::config {

struct PrivateImageProxyConfig {
  // Registries whose images are pulled on the local machine.
  std::vector<std::string> PrivateRegistryUrls;
  // Comma-separated glob patterns of image names.
  std::string AllowedImageNameGlobs;
  bool InsecureSkipVerify = false;
  friend bool operator==(const PrivateImageProxyConfig&, const PrivateImageProxyConfig&) = default;
};

struct BindMountConfig {
  bool Enabled = false;
  // Absolute folders under which bind mounts are synced.
  std::vector<std::string> AllowList;
  friend bool operator==(const BindMountConfig&, const BindMountConfig&) = default;
};

struct EmbeddedRuntimeConfig {
  bool Enabled = false;
  bool VPNSupportEnabled = false;
  std::string VMImageURI;  // empty: the embedded runtime's own default image
  friend bool operator==(const EmbeddedRuntimeConfig&, const EmbeddedRuntimeConfig&) = default;
};

struct AgentGlobalOptions {
  std::string CloudToken;         // a prefixed refresh token from the environment
  std::string Endpoint;           // lease endpoint override of zone discovery
  std::string DiscoveryEndpoint;  // URL of the zone list
  std::string DiscoveryCapability;
  std::string IngestVelkorEventsEndpoint;
  std::string IngestErrorEventsEndpoint;
  std::string IngestSystemUsageEndpoint;
  std::string TelemetryEndpoint;
  uint64_t MaxConcurrency = 0;  // workers (slots) the lease manager may hold at once
  bool TerminateRemoteWorkers = false;
  base::Duration IdleTimeout{};
  base::Duration DiscoveryTimeout{};
  bool Tunnel = false;  // reach workers through a websocket tunnel
  config::LogLevel LogLevel;
  config::PrivateImageProxyConfig PrivateImageProxyConfig;
  BindMountConfig BindMounts;
  EmbeddedRuntimeConfig EmbeddedRuntime;
  friend bool operator==(const AgentGlobalOptions&, const AgentGlobalOptions&) = default;
};

// A key and URL attribute added to containers.
struct QXCAttribute {
  std::string Key;
  std::string URL;
  friend bool operator==(const QXCAttribute&, const QXCAttribute&) = default;
};

struct ClientUpdateEndpointsConfig {
  std::string Versions;
  std::string Appcast;
  friend bool operator==(const ClientUpdateEndpointsConfig&, const ClientUpdateEndpointsConfig&) = default;
};

struct ClientUpdateConfig {
  std::string Channel;
  ClientUpdateEndpointsConfig Endpoints;
  friend bool operator==(const ClientUpdateConfig&, const ClientUpdateConfig&) = default;
};

struct AuthConfig {
  bool UseVelkorAuth = false;  // try the local engine account when signing in
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct Settings : AgentGlobalOptions {
  bool AllowTurboMode = false;  // the account may use more than one worker
  QXCAttribute QXCProject;
  QXCAttribute QXCWorkflow;
  std::string DefaultRuntime;  // the runtime to switch to when no saved choice applies
  ClientUpdateConfig Update;
  config::AuthConfig Auth;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace agent::config
