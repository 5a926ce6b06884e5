// Secrets: named data the cluster keeps encrypted and hands to the tasks
// that reference them, as files.
//
//   drove::SecretSpec s;
//   s.Name = "db-password";
//   s.Data = {'p', 'w'};          // base64 in JSON
//   auto created = cli->SecretCreate(ctx, s);   // created->ID
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/common.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::drove {

struct SecretSpec : Annotations {
  std::vector<uint8_t> Data;
  // A secret store the data comes from instead of Data.
  std::optional<drove::Driver> Driver;
  // Expands templates in the data for each task.
  std::optional<drove::Driver> Templating;

  friend bool operator==(const SecretSpec&, const SecretSpec&) = default;
};
QV_JSON_RECORD(SecretSpec, QV_EMBED(Annotations), QV_FIELD(Data, OmitEmpty), QV_FIELD(Driver, OmitEmpty),
               QV_FIELD(Templating, OmitEmpty));

struct Secret : Meta {
  std::string ID;
  SecretSpec Spec;

  friend bool operator==(const Secret&, const Secret&) = default;
};
QV_JSON_RECORD(Secret, QV_FIELD(ID), QV_EMBED(Meta), QV_FIELD(Spec));

struct SecretCreateResponse {
  std::string ID;

  friend bool operator==(const SecretCreateResponse&, const SecretCreateResponse&) = default;
};
QV_JSON_RECORD(SecretCreateResponse, QV_FIELD(ID));

struct SecretListOptions {
  filters::Args Filters;
};

}  // namespace engine::api::types::drove
