// The metadata types of the Velkor CLI's contexts: VelkorContext for a
// context and EndpointMetaBase for its "velkor" endpoint, and the store
// configuration that types them.
//
//   Metadata m{.Name = "qxd", .Metadata = Any::Of(VelkorContext{.Description = "Desktop"}),
//              .Endpoints = {{"velkor", Any::Of(EndpointMetaBase{.Host = "unix:///run/qxd.sock"})}}};
//   auto s = store::New(config::ContextStoreDir(), DefaultContextStoreConfig());
#pragma once

#include <map>
#include <string>

#include "base/json/record.h"
#include "base/json/value.h"
#include "engine/cli/context/store/metadata.h"

namespace engine::cli::context::store {

// A context's metadata: its description and whatever else the CLI keeps
// there, all as keys of one flat JSON object.
struct VelkorContext {
  std::string Description;
  // Every key but "Description" (written after it, so one named
  // "Description" here wins).
  std::map<std::string, base::json::Value> AdditionalFields;

  friend bool operator==(const VelkorContext&, const VelkorContext&) = default;
};
// "Description" is left out when empty; a "Description" that is no text is
// refused as a type error.
void JsonEncode(base::json::Output& out, const VelkorContext& c);
base::Error JsonDecode(base::json::Input& in, VelkorContext* c);
std::string JsonTypeName(base::json::Tag<VelkorContext>);

// An engine endpoint's metadata.
struct EndpointMetaBase {
  std::string Host;
  bool SkipTLSVerify = false;

  friend bool operator==(const EndpointMetaBase&, const EndpointMetaBase&) = default;
};
QV_JSON_RECORD(EndpointMetaBase, QV_FIELD(Host, OmitEmpty), QV_FIELD(SkipTLSVerify));

// The endpoint name of the engine endpoint.
inline constexpr const char* VelkorEndpoint = "velkor";

// Contexts as VelkorContext, the "velkor" endpoint as EndpointMetaBase.
const Config& DefaultContextStoreConfig();

}  // namespace engine::cli::context::store
