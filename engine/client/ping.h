// What an engine says about itself when pinged: its API version, operating
// system, whether experimental features are on, its preferred builder and
// its cluster state. Client::Ping fills it from the answer's headers:
//
//   auto [ping, err] = cli->Ping(ctx);
//   if (ping.DroveStatus && ping.DroveStatus->ControlAvailable) ...
#pragma once

#include <optional>
#include <string>

#include "base/http/header.h"

namespace engine::client {

// The engine's cluster state, from the "Drove" header "<state>[/manager]".
struct DroveStatus {
  std::string NodeState;  // "inactive", "active", ...
  bool ControlAvailable = false;  // the node is a manager

  friend bool operator==(const DroveStatus&, const DroveStatus&) = default;
};

struct Ping {
  std::string APIVersion;  // "Api-Version"
  std::string OSType;      // "Ostype"
  bool Experimental = false;  // "Velkor-Experimental" is exactly "true"
  std::string BuilderVersion;  // "Builder-Version", unchanged
  std::optional<client::DroveStatus> DroveStatus;  // only when "Drove" is set

  friend bool operator==(const Ping&, const Ping&) = default;
};

// The Ping the headers of a ping answer describe.
Ping parsePingHeaders(const base::http::Header& header);

}  // namespace engine::client
