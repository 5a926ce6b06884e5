// The platform an image is built for is the OCI image specification's record
// ({"architecture":"arm64","os":"linux","variant":"v8"}); the client names
// it Platform.
//
//   client::Platform p{.Architecture = "amd64", .OS = "linux"};
#pragma once

#include "engine/api/types/ocispec/ocispec.h"

namespace engine::client {

using Platform = api::types::ocispec::Platform;

}  // namespace engine::client
