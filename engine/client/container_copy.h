// The stat of a path in a container, which the archive operations
// (ContainerStatPath, CopyFromContainer) carry in an answer header as the
// standard base64 of its JSON.
//
//   auto [stat, err] = client::getContainerPathStatFromHeader(resp->header);
#pragma once

#include <utility>

#include "base/errors.h"
#include "base/http/header.h"
#include "engine/api/types/container/responses.h"

namespace engine::client {

// Looked up without regard to case; the first value counts.
inline constexpr char kContainerPathStatHeader[] = "X-Velkor-Container-Path-Stat";

// The stat in header. Fails with "unable to decode container path stat
// header: <cause>" when the header is missing or is no base64 of a JSON
// stat; what was decoded comes back with the error.
[[nodiscard]] std::pair<api::types::container::PathStat, base::Error> getContainerPathStatFromHeader(
    const base::http::Header& header);

}  // namespace engine::client
