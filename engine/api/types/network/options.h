// The records of the network operations other than create: connecting and
// disconnecting a container, the inspect and list options and the prune
// answer.
//
//   network::InspectOptions o{.Verbose = true};
//   network::ListOptions l;  l.Filters.Add("driver", "bridge");
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/filters/args.h"
#include "engine/api/types/network/endpoint.h"

namespace engine::api::types::network {

// The body of a connect: the container and, when given, its endpoint
// settings on the network.
struct ConnectOptions {
  std::string Container;
  std::optional<EndpointSettings> EndpointConfig;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};
QV_JSON_RECORD(ConnectOptions, QV_FIELD(Container), QV_FIELD(EndpointConfig, OmitEmpty));

// The body of a disconnect.
struct DisconnectOptions {
  std::string Container;
  bool Force = false;

  friend bool operator==(const DisconnectOptions&, const DisconnectOptions&) = default;
};
QV_JSON_RECORD(DisconnectOptions, QV_FIELD(Container), QV_FIELD(Force));

// How to inspect a network (sent as query parameters, not JSON).
struct InspectOptions {
  std::string Scope;     // "local" or "global"; empty: any
  bool Verbose = false;  // with the services and tasks of the cluster

  friend bool operator==(const InspectOptions&, const InspectOptions&) = default;
};

// Which networks to list (sent as the "filters" query parameter).
struct ListOptions {
  filters::Args Filters;
};

struct PruneReport {
  std::optional<std::vector<std::string>> NetworksDeleted;

  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};
QV_JSON_RECORD(PruneReport, QV_FIELD(NetworksDeleted, EmptyNotNull));

}  // namespace engine::api::types::network
