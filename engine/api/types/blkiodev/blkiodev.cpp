/*
 * Formats per-device limits as the path, a colon and the decimal number, without escaping the
 * path.
 */
#include "engine/api/types/blkiodev/blkiodev.h"

#include <fmt/format.h>

namespace engine::api::types::blkiodev {

std::string WeightDevice::String() const { return fmt::format("{}:{}", Path, Weight); }

std::string ThrottleDevice::String() const { return fmt::format("{}:{}", Path, Rate); }

}  // namespace engine::api::types::blkiodev
