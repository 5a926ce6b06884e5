// A context as the store keeps it, and the typing a store gives to its
// metadata and endpoints.
//
//   Config cfg = NewConfig([] { return Any::Of(VelkorContext{}); },
//                          {EndpointTypeGetter("velkor", [] { return Any::Of(EndpointMetaBase{}); })});
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/cli/context/store/any.h"

namespace engine::cli::context::store {

// One context.
struct Metadata {
  std::string Name;
  // The context's metadata record; none when the file has none.
  Any Metadata;
  // Each endpoint's metadata record, by endpoint name.
  std::map<std::string, Any> Endpoints;
};

// Gives a new empty record to decode into.
using TypeGetter = std::function<Any()>;

struct NamedTypeGetter {
  std::string name;
  TypeGetter typeGetter;
};

inline NamedTypeGetter EndpointTypeGetter(std::string name, TypeGetter getter) {
  return {std::move(name), std::move(getter)};
}

// The typing of a store: contexts are decoded into contextType's records,
// each endpoint into that of its name; anything without a getter becomes a
// GenericMap.
struct Config {
  TypeGetter contextType;
  std::map<std::string, TypeGetter> endpointTypes;
};

Config NewConfig(TypeGetter contextType, std::vector<NamedTypeGetter> endpoints = {});

}  // namespace engine::cli::context::store
