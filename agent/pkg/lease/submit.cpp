/*
 * Posts event batches and memory usage to the ingestion endpoints. Each public method marshals its
 * payload to JSON and hands the text to submit, which makes up to three timed attempts. An
 * attempt's error is either marked permanent, which ends the retries, or returned as it is, which
 * allows another try. The error that reaches the caller is prefixed with the type name of the
 * batch.
 */
#include <fmt/format.h>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/requests/requests.h"
#include "agent/pkg/lease/wire.h"
#include "agent/pkg/token/errors.h"
#include "base/json/codec.h"
#include "base/retry.h"
#include "base/timefmt.h"

namespace agent::lease {

namespace rq = requests;

namespace {

// SubmitSystemUsage fills this by position, so a change in the order of the fields must be made
// there too.
struct SystemUsage {
  MemoryUsage Mem;
  std::string Timestamp;
  velkor::events::LeaseMeta Lease;
};
QV_JSON_RECORD(SystemUsage, QV_FIELD(Mem, "mem"), QV_FIELD(Timestamp, "timestamp"), QV_FIELD(Lease, "lease"));

struct SystemUsageEvents {
  std::vector<SystemUsage> Usage;
};
QV_JSON_RECORD(SystemUsageEvents, QV_FIELD(Usage, "usage", EmptyNotNull));

template <typename T>
base::Result<std::string> Body(const T& v) {
  return base::json::Marshal(v);
}

}  // namespace

base::Error Client::submit(const base::Context& ctx, const std::string& endpoint, const std::string& type_name,
                           const std::string& body) const {
  auto once = [&]() -> base::Error {
    // A stalled endpoint must not hold a listener's batch worker for ever.
    auto [actx, cancel] = base::WithTimeout(ctx, submitTimeout_);
    base::Error err = rq::Builder(endpoint)
                          .Client(client_)
                          .Post()
                          .BodyBytes(body)
                          .ContentType(kJSON)
                          .AddValidator([](base::http::Response& resp) -> base::Error {
                            // A 201 or another 2xx code is a failure here and is retried.
                            if (resp.status == 200 || resp.status == 202) return base::Error();
                            if (resp.status == 403) {
                              auto text = rq::Builder::ReadBody(resp);
                              if (!text) return base::Wrap(text.error(), "event submission response read");
                              // A 403 becomes the outdated-version error only with this text in
                              // its body. Without it, the answer falls through to the status error
                              // below and is retried.
                              if (text->find("Client too old") != std::string::npos) {
                                return base::Make<OutdatedClientVersionError>();
                              }
                            }
                            return base::Errorf("unexpected status: {}", rq::StatusLine(resp));
                          })
                          .Fetch(actx);
    cancel();
    if (!err) return err;
    // The permanent wrapper is what RetryIf below looks for, so these three kinds of error end the
    // loop after one attempt. The cause stays reachable inside the wrapper, and callers can still
    // test for it.
    if (base::As<OutdatedClientVersionError>(err) || token::IsNoOrganizationDefinedError(err) ||
        token::IsPermanentAuthorizationError(err)) {
      return velkor::events::NewPermanentEventsError(err);
    }
    return err;
  };
  namespace retry = base::retry;
  // With a plain 403, three requests are sent and the last error is returned; with the
  // outdated-client text, one request is sent.
  base::Error err = retry::Do(
      ctx, once, retry::Attempts(3), retry::Delay(retryDelay_), retry::DelayType(retry::BackOffDelay),
      retry::MaxJitter(std::chrono::milliseconds(100)), retry::LastErrorOnly(true), retry::WithClock(*clock_),
      retry::RetryIf([](const base::Error& e) { return !base::As<velkor::events::PermanentEventsError>(e); }),
      retry::OnRetry([&](unsigned, const base::Error& e) {
        logger_.Warn("Failed to submit events, retrying...", "events", type_name, "err", e);
      }));
  // A success passes through here too: wrapping an empty error gives an empty error.
  return base::Wrapf(err, "submit events <{}>", type_name);
}

base::Error Client::SubmitVelkorEvents(const base::Context& ctx, const velkor::events::VelkorEvents& e) const {
  auto body = Body(e);
  // A body that cannot be marshalled fails before any request, with the same prefix as a failed
  // submission.
  if (!body) return base::Wrapf(body.error(), "submit events <{}>", "events.VelkorEvents");
  return submit(ctx, velkorEventsIngestionEndpoint_, "events.VelkorEvents", *body);
}

base::Error Client::SubmitErrorEvents(const base::Context& ctx, const velkor::events::ErrorEvents& e) const {
  auto body = Body(e);
  if (!body) return base::Wrapf(body.error(), "submit events <{}>", "events.ErrorEvents");
  return submit(ctx, errorEventsIngestionEndpoint_, "events.ErrorEvents", *body);
}

base::Error Client::SubmitSystemUsage(const base::Context& ctx, const std::string& lease_id,
                                      const MemoryUsage& mem) const {
  // The timestamp is taken once, before the first attempt, and retries send the same body.
  SystemUsageEvents usage{{SystemUsage{mem, base::FormatRFC3339Nano(clock_->Now()), {lease_id}}}};
  auto body = Body(usage);
  if (!body) return base::Wrapf(body.error(), "submit events <{}>", "lease.SystemUsageEvents");
  return submit(ctx, usageIngestionEndpoint_, "lease.SystemUsageEvents", *body);
}

}  // namespace agent::lease
