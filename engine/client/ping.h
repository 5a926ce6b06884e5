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
#include "engine/api/types/drove/status.h"

namespace engine::client {

struct Ping {
  std::string APIVersion;  // "Api-Version"
  std::string OSType;      // "Ostype"
  bool Experimental = false;  // "Velkor-Experimental" is exactly "true"
  std::string BuilderVersion;  // "Builder-Version", unchanged
  // From the "Drove" header "<state>[/manager]", only when it is set.
  std::optional<api::types::drove::Status> DroveStatus;

  friend bool operator==(const Ping&, const Ping&) = default;
};

// The Ping the headers of a ping answer describe.
Ping parsePingHeaders(const base::http::Header& header);

}  // namespace engine::client
