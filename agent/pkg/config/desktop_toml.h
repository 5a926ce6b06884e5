// "desktop.toml", the desktop settings file of the configuration folder,
// read in desktop mode above the properties files. Keys match fields by
// name, or without regard to case when none matches exactly; unknown keys
// are ignored; a value of the wrong type fails the whole file.
//
//   auto toml = config::readDesktopTOML(cfg->DesktopTomlLocation());
//   if (!toml && !state::IsNotExist(toml.error())) log(toml.error());
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/config/log_level.h"
#include "base/result.h"

namespace agent::config {

// Thread-safety: a plain value; any task may read it, one task changes it.
struct DesktopTOML {
  struct EmbeddedRuntimeTable {
    std::optional<bool> Enabled;           // enabled
    std::optional<bool> EnableVPNSupport;  // enable-vpn-support
    std::string VMImage;                   // vm-image
  };
  struct AttributeTable {
    std::string Key;  // key
    std::string URL;  // url
  };
  struct PrivateRegistryTable {
    std::vector<std::string> URLs;                   // urls
    std::vector<std::string> AllowedImageNameGlobs;  // allowed-image-name-globs
    std::optional<bool> InsecureSkipVerify;          // insecure-skip-verify
  };
  struct DiscoveryTable {
    std::string Timeout;  // timeout, a duration text
  };
  struct BindMountsTable {
    std::optional<bool> Enable;                           // enable
    std::optional<std::vector<std::string>> AllowList;  // allow-list; present even when empty
  };
  struct CloudTable {
    std::optional<bool> UseWebsocket;  // use-websocket
    std::string IdleTimeout;           // idle-timeout, a duration text
    DiscoveryTable Discovery;          // [cloud.discovery]
    BindMountsTable BindMounts;        // [cloud.bind-mounts]
  };
  struct EndpointsTable {
    std::string Versions;  // versions
    std::string Appcast;   // appcast
  };
  struct UpdateTable {
    std::string Channel;       // channel
    EndpointsTable Endpoints;  // [update.endpoints]
  };
  struct AuthTable {
    std::optional<bool> UseVelkorAuth;  // use-velkor-auth
  };

  config::LogLevel LogLevel;              // log-level
  std::string DefaultRuntime;             // default-runtime
  EmbeddedRuntimeTable EmbeddedRuntime;   // [embedded-runtime]
  AttributeTable Project;                 // [project]
  AttributeTable Workflow;                // [workflow]
  PrivateRegistryTable PrivateRegistry;   // [private-registry]
  CloudTable Cloud;                       // [cloud]
  UpdateTable Update;                     // [update]
  AuthTable Auth;                         // [auth]
};

// Opens, reads and decodes the file. Fails with "open desktop config file:
// ...", "read desktop config file: ..." or "parse desktop config file: ...",
// each keeping its cause (state::IsNotExist tells a missing file).
[[nodiscard]] base::Result<DesktopTOML> readDesktopTOML(const std::string& path);

// Decodes TOML text; fails with the TOML reader's message, or with
// "toml: ... incompatible types: ..." for a value of the wrong type.
[[nodiscard]] base::Result<DesktopTOML> decodeDesktopTOML(std::string_view text, const std::string& source);

}  // namespace agent::config
