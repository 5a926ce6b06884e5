// Block-IO limits per device of a container's resources: a weight or a
// throttle rate for the device at a path.
//
//   blkiodev::ThrottleDevice t{"/dev/sda", 1048576};
//   t.String();   // "/dev/sda:1048576"
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"

namespace engine::api::types::blkiodev {

// A relative block-IO weight for one device. JSON keys are the field names.
struct WeightDevice {
  std::string Path;
  uint16_t Weight = 0;

  // "<path>:<weight>".
  std::string String() const;

  friend bool operator==(const WeightDevice&, const WeightDevice&) = default;
};
QV_JSON_RECORD(WeightDevice, QV_FIELD(Path), QV_FIELD(Weight));

// A bytes- or operations-per-second limit for one device.
struct ThrottleDevice {
  std::string Path;
  uint64_t Rate = 0;

  // "<path>:<rate>".
  std::string String() const;

  friend bool operator==(const ThrottleDevice&, const ThrottleDevice&) = default;
};
QV_JSON_RECORD(ThrottleDevice, QV_FIELD(Path), QV_FIELD(Rate));

}  // namespace engine::api::types::blkiodev
