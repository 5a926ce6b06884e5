// What creating a network sends and gets back.
//
//   network::CreateOptions opts{.Driver = "bridge", .Labels = {{"app", "web"}}};
//   auto r = cli->NetworkCreate(ctx, "web", opts);   // r->ID
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "engine/api/types/network/network.h"

namespace engine::api::types::network {

// The settings of a new network. Every key is written (absent records and
// empty maps as null) but the two address-family switches, which are left
// out when unset so that the engine applies its own default.
struct CreateOptions {
  std::string Driver;
  std::string Scope;
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
  std::optional<network::IPAM> IPAM;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  bool ConfigOnly = false;
  std::optional<ConfigReference> ConfigFrom;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> Labels;

  friend bool operator==(const CreateOptions&, const CreateOptions&) = default;
};
QV_JSON_RECORD(CreateOptions, QV_FIELD(Driver), QV_FIELD(Scope), QV_FIELD(EnableIPv4, OmitEmpty),
               QV_FIELD(EnableIPv6, OmitEmpty), QV_FIELD(IPAM), QV_FIELD(Internal), QV_FIELD(Attachable),
               QV_FIELD(Ingress), QV_FIELD(ConfigOnly), QV_FIELD(ConfigFrom), QV_FIELD(Options), QV_FIELD(Labels));

// The body of a network creation: the options at the top level, then the
// name. CheckDuplicate is only for engines before API 1.44, which create a
// second network of the same name unless asked not to.
struct CreateRequest : CreateOptions {
  std::string Name;
  std::optional<bool> CheckDuplicate;

  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};
QV_JSON_RECORD(CreateRequest, QV_EMBED(CreateOptions), QV_FIELD(Name), QV_FIELD(CheckDuplicate, OmitEmpty));

struct CreateResponse {
  std::string ID;  // JSON "Id"
  std::string Warning;

  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};
QV_JSON_RECORD(CreateResponse, QV_FIELD(ID, "Id"), QV_FIELD(Warning));

}  // namespace engine::api::types::network
