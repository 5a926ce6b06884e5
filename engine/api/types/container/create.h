// The create request's body and answer.
//
//   container::CreateRequest req{cfg, hc, std::nullopt};
//   auto body = base::json::Marshal(req);   // Config's keys at the top level
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/hostconfig.h"
#include "engine/api/types/network/endpoint.h"

namespace engine::api::types::container {

// The configuration's fields at the top level (none when it is absent), then
// the host and networking configurations, each left out when absent.
struct CreateRequest {
  std::optional<container::Config> Config;
  std::optional<container::HostConfig> HostConfig;
  std::optional<network::NetworkingConfig> NetworkingConfig;

  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};
QV_JSON_RECORD(CreateRequest, QV_INLINE(Config), QV_FIELD(HostConfig, "HostConfig", OmitEmpty),
               QV_FIELD(NetworkingConfig, "NetworkingConfig", OmitEmpty));

struct CreateResponse {
  std::string ID;  // JSON "Id"
  std::optional<std::vector<std::string>> Warnings;

  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};
QV_JSON_RECORD(CreateResponse, QV_FIELD(ID, "Id"), QV_FIELD(Warnings, "Warnings", EmptyNotNull));

}  // namespace engine::api::types::container
