/*
 * Takes container events from the engine, batch by batch, and hands them to a forwarder. An engine
 * client is built over the caller's dialer; its event stream is the source given to process, and
 * the forward function picks and converts the messages of a batch before passing them on. When
 * process fails, the retry loop runs it again with the same client, unless the error is permanent.
 * Cancelling and closing come after the loop, since each new attempt still needs the context and
 * the client.
 */
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/events/process.h"
#include "base/retry.h"
#include "engine/client/client.h"

namespace agent::velkor::events {

namespace msgs = engine::api::types::events;

namespace {

constexpr const char* kDesktopServiceLabel = "com.velkor.desktop.service";

// The actions reported; "remove" is some engines' "destroy".
constexpr std::string_view kReported[] = {"create", "start", "stop",    "die",     "kill",   "oom",
                                          "pause",  "unpause", "restart", "destroy", "remove"};

bool Reported(std::string_view action) {
  for (std::string_view a : kReported)
    if (a == action) return true;
  return false;
}

// The type alone: some engines match an event filter against names of
// their own ("died"), so the actions are picked out here.
msgs::ListOptions EventFilter() {
  msgs::ListOptions o;
  o.Filters.Add("type", msgs::ContainerEventType);
  return o;
}

}  // namespace

base::Error ListenToVelkorEvents(const base::Context& ctx, const logs::Slog& logger, velkorDialer dialer,
                                 const std::string& lease_id, velkorEventsForwarder forwarder,
                                 const std::string& runtime) {
  // The address arguments are dropped: whatever host the client asks for, the connection comes
  // from dialer.
  auto cli = engine::client::NewClientWithOpts(
      {engine::client::WithAPIVersionNegotiation(),
       engine::client::WithDialContext(
           [dialer](const base::Context& c, const std::string&, const std::string&) { return dialer(c); })});
  if (!cli) return base::Wrapf(cli.error(), "{} velkor events listener init", runtime);
  std::shared_ptr<engine::client::Client> client = *cli;

  auto [lctx, cancel] = base::WithCancel(ctx);
  Source<msgs::Message> listen = [client](const base::Context& c) { return client->Events(c, EventFilter()); };
  Forward<msgs::Message> forward = [lease_id, runtime, forwarder](const base::Context& c,
                                                                  const std::vector<msgs::Message>& batch) {
    VelkorEvents out;
    // Set by a reported action even when its container is then skipped for the desktop label. A
    // batch of just "exec_start" is not forwarded; one of just a labelled container's "start" is,
    // with an empty list.
    bool any = false;
    for (const auto& m : batch) {
      if (!Reported(m.Action)) continue;
      any = true;
      if (m.Actor.Attributes.count(kDesktopServiceLabel)) continue;
      out.Events.push_back(toVelkorEvent(lease_id, runtime, m));
    }
    // A batch of actions no one reports is no report.
    if (!any) return base::Error();
    return forwarder(c, out);
  };

  namespace retry = base::retry;
  // Held here for the whole loop, because WithClock is given the object and not the shared
  // pointer.
  std::shared_ptr<base::Clock> clock = RetryClock().Get();
  // Waits are based on 100 ms, with up to 100 ms of jitter, and capped at 30 s. RetryIf ends the
  // loop on a PermanentEventsError, even one wrapped in other errors.
  base::Error err = retry::Do(
      lctx, [&] { return process<msgs::Message>(lctx, logger, "events.Message", listen, forward); },
      retry::Attempts(65535), retry::Delay(std::chrono::milliseconds(100)), retry::DelayType(retry::BackOffDelay),
      retry::MaxJitter(std::chrono::milliseconds(100)), retry::MaxDelay(std::chrono::seconds(30)),
      retry::LastErrorOnly(true), retry::WithClock(*clock),
      retry::RetryIf([](const base::Error& e) { return !base::As<PermanentEventsError>(e); }),
      retry::OnRetry([&](unsigned attempt, const base::Error& e) {
        logs::Logger().Debug("Failed to start velkor events ingestion, retrying...", "runtime", runtime, "attempt",
                             attempt, "worker_id", lease_id, "err", e);
      }));
  cancel();
  (void)client->Close();
  return base::Wrap(err, "ingest velkor events");
}

}  // namespace agent::velkor::events
