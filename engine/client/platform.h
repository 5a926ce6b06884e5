// The platform an image is built for, as the OCI image specification
// writes it: {"architecture":"arm64","os":"linux","variant":"v8"}.
//
//   client::Platform p{.Architecture = "amd64", .OS = "linux"};
#pragma once

#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::client {

struct Platform {
  std::string Architecture;  // "amd64", "arm64", ...
  std::string OS;            // "linux", "windows", ...
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;  // "v8", ...

  friend bool operator==(const Platform&, const Platform&) = default;
};
QV_JSON_RECORD(Platform, QV_FIELD(Architecture, "architecture"), QV_FIELD(OS, "os"),
               QV_FIELD(OSVersion, "os.version", OmitEmpty), QV_FIELD(OSFeatures, "os.features", OmitEmpty),
               QV_FIELD(Variant, "variant", OmitEmpty));

}  // namespace engine::client
