// Freeze of container shutdown: while the configuration's freeze flag is on,
// kill, stop and delete calls for containers wait until it goes off (or
// their client goes away), and the user is told once per held call which
// container is frozen.
//
//   auto mw = velkor::FreezeMiddleware(*cfg, [](std::string json) { notify(json); });
//
// Any number of calls may be held at once, each on its own task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/config/config.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/clock.h"

namespace agent::velkor {

// Takes {"message":"Container '<ref>' with image '<image>' is frozen"}.
using NotifyFunc = std::function<void(std::string)>;

Middleware FreezeMiddleware(const config::Config& cfg, NotifyFunc notify);
// The same over a freeze flag of the caller's, with the clock the hold
// ticks on.
Middleware FreezeMiddleware(std::shared_ptr<std::atomic<bool>> enabled, NotifyFunc notify,
                            base::Clock& clock = base::RealClock());

}  // namespace agent::velkor
