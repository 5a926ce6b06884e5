/*
 * Carries error events from a bounded queue through the shared batching to the forwarder, on a
 * task of its own. Closing the queue is the signal that ends it: Enqueue then drops, while
 * processing drains what is left.
 */
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/events/process.h"

namespace agent::velkor::events {

void ErrorEventsListener::Enqueue(ErrorEvent event) {
  // A closed queue runs the callback with an error and sets ended; a full one falls to Default and
  // leaves both false.
  bool ended = false, queued = false;
  base::Select(base::OnSend(queue_, std::move(event),
                            [&](base::Error err) {
                              ended = static_cast<bool>(err);
                              queued = !err;
                            }),
               base::Default());
  if (ended) {
    logger_.Debug("Error events listener has ended, dropping error event");
  } else if (!queued) {
    logger_.Debug("Error events queue is full, dropping error event", "queued", kErrorQueueSize);
  }
}

std::shared_ptr<ErrorEventsListener> ListenToErrorEvents(const base::Context& ctx, const logs::Slog& logger,
                                                         errorForwarder forwarder) {
  auto queue = base::MakeChan<ErrorEvent>(kErrorQueueSize);
  auto listener = std::make_shared<ErrorEventsListener>(queue, logger);
  // The end of ctx closes the queue; the processing goes on until it has
  // taken what was queued before, so those events are still submitted.
  auto stop_closing = base::AfterFunc(ctx, [queue] { queue.Close().Ignore(); });
  // process returns as soon as its own context ends, which would abandon queued events, so it gets
  // one that ctx cannot cancel.
  base::Go(
      [pctx = base::WithoutCancel(ctx), logger, queue, stop_closing, done = listener->done_,
       forwarder = std::move(forwarder)] {
        // process may return while its worker is still submitting; waiting on this keeps done_
        // open until then.
        auto finished = base::MakeChan<base::Unit>();
        reporting::Recover([&] {
          // The error channel is nil and never becomes ready, so this source ends only by the
          // queue closing.
          Source<ErrorEvent> listen = [queue](const base::Context&) {
            return std::make_pair(queue, base::Chan<base::Error>());
          };
          Forward<ErrorEvent> forward = [forwarder](const base::Context& c, const std::vector<ErrorEvent>& batch) {
            return forwarder(c, ErrorEvents{batch});
          };
          if (auto err = process<ErrorEvent>(pctx, logger, "events.ErrorEvent", listen, forward, finished)) {
            logger.Warn("Error processing error events", "err", err);
          }
          // From now on Enqueue drops at once.
          stop_closing();
          // Needed after a permanent failure, when ctx may still be live.
          queue.Close().Ignore();
          (void)finished.Recv();
        });
        done.Close().Ignore();
      },
      "error-events");
  return listener;
}

}  // namespace agent::velkor::events
