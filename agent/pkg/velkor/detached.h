// Detached containers: a create labelled com.quorvane.desktop.detached is
// fingerprinted; when a running container made from an equal request
// exists, the call is answered with that container and nothing is created;
// otherwise the container is created with the fingerprint label, without
// the session labels and with automatic removal. A start of a container
// that already runs succeeds.
//
//   auto mw = velkor::NewDetachedContainersMiddleware();
//
// Concurrent detached creates with one fingerprint are serialised: the
// later ones wait for the first one's result and reuse what it created.
#pragma once

#include <string>

#include "agent/pkg/velkor/middleware.h"

namespace agent::velkor {

inline constexpr char kDetachedLabel[] = "com.quorvane.desktop.detached";
inline constexpr char kContainerHashLabel[] = "org.quorvane.container.hash";
inline constexpr char kRemovableLabel[] = "org.quorvane.container.removable";

Middleware NewDetachedContainersMiddleware();

// The fingerprint of a create body: SHA-256 (lower-case hex) of its
// canonical JSON (numbers as doubles, keys sorted, no space, a newline)
// without the session labels and the removable marker. Fails with "failed
// to read container create request: ..." when the body is not JSON.
[[nodiscard]] base::Result<std::string> hash(const std::string& body);

}  // namespace agent::velkor
