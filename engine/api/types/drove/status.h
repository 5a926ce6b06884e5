// The clustering state an engine reports with every ping, in its "Drove"
// header "<state>[/manager]":
//
//   if (ping.DroveStatus && ping.DroveStatus->ControlAvailable) ...  // a manager
#pragma once

#include <string>

#include "base/json/record.h"

namespace engine::api::types::drove {

// The clustering state a ping reports, from the "Drove" header
// "<state>[/manager]".
struct Status {
  std::string NodeState;          // "inactive", "active", ...
  bool ControlAvailable = false;  // the node is a manager

  friend bool operator==(const Status&, const Status&) = default;
};
QV_JSON_RECORD(Status, QV_FIELD(NodeState), QV_FIELD(ControlAvailable));

}  // namespace engine::api::types::drove
