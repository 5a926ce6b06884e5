/*
 * Asks a datacenter's endpoint for a worker lease and turns HTTP answers into typed errors, on
 * which the retry decision rests. ObtainLease runs obtainOnce up to three times; a validator
 * inside obtainOnce maps the status to an error, and ObtainLease decides whether to try again and
 * which errors come back marked as permanent. Two side effects leave the request path: bodies of
 * non-200 answers are searched for a notification in a background task, and denials go to the
 * keeper. Connection details for a known worker take a single request with no such mapping.
 */
#include <fmt/format.h>

#include <algorithm>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/requests/requests.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/lease/wire.h"
#include "agent/pkg/token/errors.h"
#include "base/json/codec.h"
#include "base/json/raw_message.h"
#include "base/retry.h"
#include "base/task.h"

namespace agent::lease {

namespace rq = requests;

namespace {

// An error accepted here stops the retry loop after the current attempt. A 401 is absent, so it is
// tried again; a 429 gets here through its PermanentLeaseObtainError wrapper.
bool EndsObtaining(const base::Error& err) {
  return base::As<NoLeaseFoundError>(err) || base::As<NoLeaseAvailableError>(err) ||
         base::As<LeaseDeniedError>(err) || base::As<PermanentLeaseObtainError>(err);
}

// ObtainLease wraps these kinds as permanent inside the attempt. The wrapper is what EndsObtaining
// recognises, so a kind added here also stops the retries.
bool PermanentForObtain(const base::Error& err) {
  return token::IsNoOrganizationDefinedError(err) || token::IsPermanentAuthorizationError(err) ||
         base::As<OutdatedClientVersionError>(err) || base::As<TooManyConcurrentLeasesError>(err);
}

std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', '\t');
  return s;
}

}  // namespace

// The task owns its body and holds copies of the logger and callback instead of capturing this, so
// the request need not wait for it.
void Client::checkNotification(std::string body) const {
  base::Go(
      [logger = logger_, notify = notifications_, body = std::move(body)] {
        // The shortest JSON object, {}, has two characters, so a body under three cannot hold a
        // notification.
        if (body.size() < 3) return;
        std::map<std::string, base::json::RawMessage> doc;
        if (auto err = base::json::Unmarshal(body, &doc)) {
          logger.Debug("Cannot parse body to get notification", "err", err, "body", body);
          return;
        }
        auto it = doc.find("notification");
        // The callback gets the raw JSON of the value alone; an unset callback is skipped.
        if (it != doc.end() && notify) notify(it->second.bytes);
      },
      "lease-notification");
}

base::Result<Lease> Client::obtainOnce(const base::Context& ctx, const discovery::Datacenter& zone,
                                       const std::string& previous_id, const SSHPublicKey& key) const {
  Lease lease;
  // Filled by the validator on a 402, so that the denial can be returned without the text Fetch
  // puts around a validator's error.
  base::Error denied;
  rq::Builder b(zone.LeaseEndpoint);
  b.Client(client_)
      .Post()
      .BodyJSON(LeaseRequest{previous_id, ToSSHPubKey(key)})
      .ContentType(kJSON)
      .Accept(kJSON)
      .Header(kSelfDiagnosisHeader, IsDiagnosisLease(ctx) ? "true" : "false")
      .AddValidator([&](base::http::Response& resp) -> base::Error {
        if (resp.status == 200) return base::Error();
        // A failed read replaces the status mapping: a 410 would then not count as
        // NoLeaseFoundError.
        auto body = rq::Builder::ReadBody(resp);
        if (!body) return base::Wrap(body.error(), "read response while obtaining a lease");
        checkNotification(*body);
        const int s = resp.status;
        if (s == 400 || s == 429 || s == 503) {
          logger_.Info("Unable to obtain a worker lease", "body", OneLine(*body), "status", s, "zone", zone.ID);
        }
        switch (s) {
          case 401:
            return base::Make<UnauthorizedForLeaseError>();
          case 402:
            denied = DenialFromProblem(logger_, *body);
            return denied;
          case 403:
            // Without this text a 403 falls through to the generic error below, which is retried.
            if (body->find("Client too old") != std::string::npos) return base::Make<OutdatedClientVersionError>();
            break;
          case 410:
            return base::Make<NoLeaseFoundError>();
          case 429:
            return base::Make<TooManyConcurrentLeasesError>();
          case 503:
            return base::Make<NoLeaseAvailableError>(zone.ID);
          default:
            break;
        }
        return base::New(*body);
      })
      .ToJSON(&lease);
  base::Error err = b.Fetch(ctx);
  if (!err) return lease;

  // Checked before URLError, so a timeout carried inside one still gets the timeout text.
  if (base::Is(err, base::ErrDeadlineExceeded())) return base::Wrap(err, "timeout trying to obtain a lease");
  if (auto* u = base::As<rq::URLError>(err)) {
    return base::WrapWithText(u->Err, fmt::format("call [{}] failed: {}", u->URL, u->Err.Message()));
  }
  if (auto* d = base::As<LeaseDeniedError>(err)) {
    // A denial ends the retries, so one ObtainLease call submits at most one such action.
    if (keeper_) keeper_->Submit(broker::AccessDeniedAction{d->ShortReason, d->Reason});
    return denied ? denied : err;
  }
  if (base::As<NoLeaseFoundError>(err)) {
    logger_.Debug("Previous worker lease not found", "worker_id", previous_id, "dc", zone.ID);
  }
  return err;
}

base::Result<Lease> Client::ObtainLease(const base::Context& ctx, const discovery::Datacenter& zone,
                                        const std::string& previous_id, const SSHPublicKey& key, int index) const {
  logger_.Info("Obtaining a worker", "index", index, "endpoint", zone.LeaseEndpoint, "diagnosis",
               IsDiagnosisLease(ctx), "existing_worker_id", previous_id);
  auto [cctx, cancel] = base::WithCancel(ctx);
  namespace retry = base::retry;
  // LastErrorOnly yields the last attempt's error rather than a collection, and the checks after
  // the loop work on that one error.
  auto got = retry::Do(
      cctx,
      [&]() -> base::Result<Lease> {
        auto r = obtainOnce(cctx, zone, previous_id, key);
        // Wrapping here ends the loop at once: a 429 costs one request, whereas a 403 without the
        // outdated-client text uses all three.
        if (!r && PermanentForObtain(r.error())) return base::Make<PermanentLeaseObtainError>(r.error());
        return r;
      },
      retry::Attempts(3), retry::Delay(std::chrono::milliseconds(100)), retry::DelayType(retry::BackOffDelay),
      retry::MaxJitter(std::chrono::milliseconds(100)), retry::MaxDelay(retryDelay_), retry::LastErrorOnly(true),
      retry::WithClock(*clock_), retry::RetryIf([](const base::Error& err) { return !EndsObtaining(err); }),
      retry::OnRetry([&](unsigned attempt, const base::Error& err) {
        logger_.Debug("Obtain worker attempt failed, retrying...", "err", err, "index", index, "attempt",
                      attempt + 1);
        if (base::As<UnauthorizedForLeaseError>(err)) {
          logger_.Error("Unauthorized for lease, retrying to refresh an access token...", "err", err);
        }
      }));
  cancel();
  if (!got) {
    const base::Error& err = got.error();
    // Errors wrapped during an attempt leave first, so they are not wrapped twice. A timeout stays
    // non-permanent, while a cancellation or a 401 on the last attempt becomes permanent.
    if (base::As<PermanentLeaseObtainError>(err)) return err;
    if (base::Is(err, base::ErrDeadlineExceeded())) return base::Wrap(err, "endpoint timed out");
    if (base::Is(err, base::ErrCanceled()) || base::As<UnauthorizedForLeaseError>(err)) {
      return base::Make<PermanentLeaseObtainError>(err);
    }
    return err;
  }
  // Built just for the log line; entries without a parsed URL are skipped here but stay in the
  // returned lease.
  std::vector<std::string> endpoints;
  for (const auto& e : got->ConnectEndpoints)
    if (e.URI && e.URI->url) endpoints.push_back(e.URI->url->String());
  logger_.Debug("Obtained a lease for a worker", "datacenter_id", zone.ID, "lease_id", got->ID, "endpoints",
                endpoints);
  return got;
}

// Adds no validator, so a bad status reaches the caller as the builder's own error under a short
// prefix. The endpoint's path is replaced and its query kept: /lease?zone=x becomes
// /lease/w-7/connection?zone=x.
base::Result<Lease> Client::ObtainLeaseConnectionDetails(const base::Context& ctx, const discovery::Datacenter& zone,
                                                         const std::string& worker_id,
                                                         const SSHPublicKey& key) const {
  logger_.Info("Obtaining worker connection details", "dc_id", zone.ID, "worker_id", worker_id);
  Lease lease;
  base::Error err = rq::Builder(zone.LeaseEndpoint)
                        .Client(client_)
                        .Post()
                        .Path(fmt::format("/lease/{}/connection", worker_id))
                        .BodyJSON(ConnectionRequest{ToSSHPubKey(key)})
                        .ContentType(kJSON)
                        .ToJSON(&lease)
                        .Fetch(ctx);
  if (!err) return lease;
  if (base::Is(err, base::ErrDeadlineExceeded())) {
    return base::Wrap(err, "timeout trying to obtain a connection details");
  }
  return base::Wrap(err, "connection details");
}

}  // namespace agent::lease
