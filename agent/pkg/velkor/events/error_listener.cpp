#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/events/process.h"

namespace agent::velkor::events {

void ErrorEventsListener::Enqueue(ErrorEvent event) {
  if (sink_.Send(std::move(event))) {
    logger_.Debug("Error events listener has ended, dropping error event");
  }
}

std::shared_ptr<ErrorEventsListener> ListenToErrorEvents(const base::Context& ctx, const logs::Slog& logger,
                                                         errorForwarder forwarder) {
  auto sink = base::MakeChan<ErrorEvent>();
  auto listener = std::make_shared<ErrorEventsListener>(sink, logger);
  base::Go(
      [ctx, logger, sink, forwarder = std::move(forwarder)] {
        reporting::Recover([&] {
          Source<ErrorEvent> listen = [sink](const base::Context&) {
            return std::make_pair(sink, base::Chan<base::Error>());
          };
          Forward<ErrorEvent> forward = [forwarder](const base::Context& c, const std::vector<ErrorEvent>& batch) {
            return forwarder(c, ErrorEvents{batch});
          };
          if (auto err = process<ErrorEvent>(ctx, logger, "events.ErrorEvent", listen, forward)) {
            logger.Warn("Error processing error events", "err", err);
          }
          // From now on Enqueue returns at once.
          sink.Close().Ignore();
        });
      },
      "error-events");
  return listener;
}

}  // namespace agent::velkor::events
