// The answer of the operations that create something and return its id
// (exec create, commit).
//
//   common::IDResponse r;   // {"Id": "..."}
#pragma once

#include <string>

#include "base/json/record.h"

namespace engine::api::types::common {

struct IDResponse {
  std::string ID;  // JSON "Id"

  friend bool operator==(const IDResponse&, const IDResponse&) = default;
};
QV_JSON_RECORD(IDResponse, QV_FIELD(ID, "Id"));

}  // namespace engine::api::types::common
