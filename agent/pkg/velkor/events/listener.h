// Engine-event and error-event ingestion: follows an engine's container
// events, or takes the error events the proxy hands over, and submits them
// in batches (10 events, or what arrived within a second) through a
// submitting function, normally the lease service client's.
//
//   base::Go([=] { ListenToVelkorEvents(ctx, log, dial, lease_id, submit, "qxc").Ignore(); });
//   auto errors = ListenToErrorEvents(ctx, log, submit_errors);
//   errors->Enqueue(event);                       // from the request path, never waits
//
// A submitting function stops a listener by returning (or wrapping) a
// PermanentEventsError; any other failure only drops that batch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/velkor/events/records.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/net/stream.h"
#include "engine/api/types/events/events.h"

namespace agent::velkor::events {

// Opens a connection to an engine API socket (a tunnel's DialVelkor).
using velkorDialer = std::function<base::Result<base::net::StreamPtr>(const base::Context&)>;
using velkorEventsForwarder = std::function<base::Error(const base::Context&, const VelkorEvents&)>;
using errorForwarder = std::function<base::Error(const base::Context&, const ErrorEvents&)>;

// Follows the engine's container events through dialer until ctx ends or
// the engine ends its stream cleanly (no error then), retrying a failed
// stream with back-off (100 ms doubling to 30 s). Returns "ingest velkor
// events: <cause>" when ctx ends during a wait or a submission failed
// permanently, and "<runtime> velkor events listener init: <cause>" when no
// engine client can be built. Runs on the caller's task.
[[nodiscard]] base::Error ListenToVelkorEvents(const base::Context& ctx, const logs::Slog& logger,
                                               velkorDialer dialer, const std::string& lease_id,
                                               velkorEventsForwarder forwarder, const std::string& runtime);

// The ingestion record of one engine event: filtered attributes, every
// text cut to its limit.
VelkorEvent toVelkorEvent(const std::string& lease_id, const std::string& runtime,
                          const engine::api::types::events::Message& msg);

// Takes error events one at a time (the image-pull error middleware's
// sink).
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void Enqueue(ErrorEvent event) = 0;
};

// Error events waiting for the processing task; more are dropped.
inline constexpr size_t kErrorQueueSize = 100;

// The error-event listener. Enqueue may be called from any task.
class ErrorEventsListener : public ErrorSink {
 public:
  ErrorEventsListener(base::Chan<ErrorEvent> queue, logs::Slog logger)
      : queue_(std::move(queue)), logger_(std::move(logger)) {}
  // Queues the event and returns at once: the caller is on a request's path
  // and never waits on ingestion. A full queue (ingestion stalled) or an
  // ended listener (its context ended, or a permanent failure) drops the
  // event with a debug line.
  void Enqueue(ErrorEvent event) override;
  // Closed once the listener has ended and its last batch has gone out (or
  // been dropped).
  base::Chan<base::Unit> Done() const { return done_; }

 private:
  friend std::shared_ptr<ErrorEventsListener> ListenToErrorEvents(const base::Context&, const logs::Slog&,
                                                                  errorForwarder);
  base::Chan<ErrorEvent> queue_;
  logs::Slog logger_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();
};

// Starts the error-event listener's task. Once ctx ends the listener takes
// no more events; those already queued are still submitted.
std::shared_ptr<ErrorEventsListener> ListenToErrorEvents(const base::Context& ctx, const logs::Slog& logger,
                                                         errorForwarder forwarder);

}  // namespace agent::velkor::events
