// Image-pull errors and engine information. NewErrorMiddleware reports
// pulls that the engine answers 404 or 429 to an error sink (the error-event
// ingestion); NewInfoMiddleware lets a callback rewrite the engine's system
// information on its way to the client.
//
//   auto errors = velkor::NewErrorMiddleware(listener, logger);
//   auto info = velkor::NewInfoMiddleware([](Info i) { i.ServerVersion += "-qv"; return i; });
//
// Both are stateless; any number of calls may pass at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/clock.h"
#include "engine/api/types/system/info.h"

namespace agent::velkor {

// The sink of image-pull failures: the error-event listener
// (events::ListenToErrorEvents). Its Enqueue must not wait on ingestion:
// it is called before the pull's answer goes to the client.
using events::ErrorEvent;
using events::ErrorSink;

// The route middleware of POST /images/create with a "fromImage" key.
Middleware NewErrorMiddleware(std::shared_ptr<ErrorSink> sink, logs::Slog logger,
                              base::Clock& clock = base::RealClock());

using InfoCallback = std::function<engine::api::types::system::Info(engine::api::types::system::Info)>;

// The route middleware of GET /info: a 200 answer that decodes is handed to
// callback, and the members the callback changed are written into the
// engine's body in place (every other member kept as the engine wrote it);
// any other answer passes unchanged.
Middleware NewInfoMiddleware(InfoCallback callback);

}  // namespace agent::velkor
