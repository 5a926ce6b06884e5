// Configs: named data the cluster stores and hands to the tasks that
// reference them, as files (or to the runtime itself).
//
//   drove::ConfigSpec c;
//   c.Name = "nginx.conf";
//   c.Data.assign(text.begin(), text.end());   // base64 in JSON
//   auto created = cli->ConfigCreate(ctx, c);  // created->ID
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::drove {

struct ConfigSpec : Annotations {
  std::vector<uint8_t> Data;
  std::optional<drove::Driver> Templating;

  friend bool operator==(const ConfigSpec&, const ConfigSpec&) = default;
};
QV_JSON_RECORD(ConfigSpec, QV_EMBED(Annotations), QV_FIELD(Data, OmitEmpty), QV_FIELD(Templating, OmitEmpty));

struct Config : Meta {
  std::string ID;
  ConfigSpec Spec;

  friend bool operator==(const Config&, const Config&) = default;
};
QV_JSON_RECORD(Config, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec));

struct ConfigCreateResponse {
  std::string ID;

  friend bool operator==(const ConfigCreateResponse&, const ConfigCreateResponse&) = default;
};
QV_JSON_RECORD(ConfigCreateResponse, QV_FIELD(ID));

struct ConfigListOptions {
  filters::Args Filters;
};

}  // namespace engine::api::types::drove
