// Reading a container's output.
#include "base/clock.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/events/timestamp.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace container = api::types::container;

// On success the caller receives the open body and has to close it. With Follow set it may stay
// open for as long as the engine keeps sending.
base::Result<base::http::BodyPtr> Client::ContainerLogs(const base::Context& ctx, std::string_view containerID,
                                                        const container::LogsOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();

  base::url::Values query;
  if (options.ShowStdout) query.Set("stdout", "1");
  if (options.ShowStderr) query.Set("stderr", "1");
  // One reference for both, so "since 1h until 10m" spans 50 minutes.
  const base::Time now = base::RealClock().Now();
  if (!options.Since.empty()) {
    // A duration counts back from now: "10m" becomes the present time less 600 seconds. An
    // unreadable value returns here, before any request, and the wrapping tells which option was
    // wrong.
    auto ts = api::types::events::GetTimestamp(options.Since, now);
    if (!ts) return base::Wrap(ts.error(), "invalid value for \"since\"");
    query.Set("since", *ts);
  }
  if (!options.Until.empty()) {
    auto ts = api::types::events::GetTimestamp(options.Until, now);
    if (!ts) return base::Wrap(ts.error(), "invalid value for \"until\"");
    query.Set("until", *ts);
  }
  if (options.Timestamps) query.Set("timestamps", "1");
  if (options.Details) query.Set("details", "1");
  if (options.Follow) query.Set("follow", "1");
  // Unlike the other keys this one is sent even when empty.
  query.Set("tail", options.Tail);

  ServerResponse r = get(ctx, "/containers/" + *id + "/logs", query);
  if (r.err) {
    // On failure the body is not handed out, so it must be closed here.
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->body;
}

}  // namespace engine::client
