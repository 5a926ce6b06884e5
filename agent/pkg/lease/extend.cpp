/*
 * Sends an extension request about once a second, for as long as the lease lives. The answer to a
 * request may stay open while the service streams it, and the next cycle cannot start until it
 * ends, as all of this runs on the caller's task. One exchange turns the answer's status into an
 * error type, and the loop looks at that type to choose between going round again and returning.
 * The keeper hears of an extension after its answer has ended, and of a denial just before the
 * loop returns.
 */
#include <fmt/format.h>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/requests/requests.h"
#include "agent/pkg/lease/wire.h"
#include "agent/pkg/token/errors.h"
#include "base/io.h"

namespace agent::lease {

namespace rq = requests;

base::Error Client::extendOnce(const base::Context& ctx, const Lease& lease, int index, base::Time started) const {
  base::Error err =
      rq::Builder(lease.LeaseExtensionEndpoint)
          .Client(client_)
          .Post()
          // The JSON text of the string "{}": the 4 bytes the service expects.
          .BodyJSON(std::string("{}"))
          .ContentType(kJSON)
          .AddValidator([&](base::http::Response& resp) -> base::Error {
            // Fetch returns these errors wrapped in the builder's step prefix, so the loop finds
            // them by type and not by text.
            switch (resp.status) {
              case 200:
                return base::Error();
              case 402: {
                // A 402 whose body cannot be read yields no LeaseDeniedError, so the loop does not
                // take it for a denial.
                auto body = rq::Builder::ReadBody(resp);
                if (!body) return base::Wrap(body.error(), "read response while obtaining a lease");
                return DenialFromProblem(logger_, *body);
              }
              case 410:
                return base::Make<NoLeaseFoundError>();
              default: {
                std::string line = rq::StatusLine(resp);
                logger_.Info("Unexpected status from lease endpoint", "status", line, "worker_id", lease.ID);
                return base::Errorf("unexpected worker {} extension status: {}", lease.ID, line);
              }
            }
          })
          .Handle([&](base::http::Response& resp) -> base::Error {
            // The service holds the answer open while the lease is extended;
            // whatever it streams meanwhile is dropped as it comes.
            base::Error rest = rq::Builder::Discard(resp);
            // A stream that breaks off after the 200 still counts as an extension: it is traced at
            // most, and the handler returns no error.
            if (rest && !base::Is(rest, base::ErrCanceled())) {
              logger_.Trace("Error keeping extension connection", "err", rest);
            }
            return base::Error();
          })
          .Fetch(ctx);
  if (err) return err;
  if (keeper_) keeper_->Submit(broker::ExtendedLeaseAction{.Idx = index, .LeaseID = lease.ID, .Started = started});
  return base::Error();
}

void Client::ExtendLease(const base::Context& ctx, const Lease& lease, int index,
                         const ActivitiesFunc& activities) const {
  std::unique_ptr<base::Ticker> ticker = clock_->NewTicker(std::chrono::seconds(1));
  // Stops the ticker on whichever return path leaves the loop.
  struct Stop {
    base::Ticker& t;
    ~Stop() { t.Stop(); }
  } stop{*ticker};

  for (;;) {
    bool ended = false;
    // The first exchange waits for a tick too, so a context cancelled at once normally ends the
    // loop with no request sent.
    base::Select(base::OnRecv(ticker->C()), base::OnDone(ctx, [&] { ended = true; }));
    if (ended) {
      logger_.Info("Cancelling extension of the worker lease", "index", index, "worker_id", lease.ID);
      return;
    }
    // Taken before the request, since a held answer can end much later; the keeper gets the time
    // the cycle began.
    const base::Time started = clock_->Now();
    logger_.Debug("Extending the worker lease", "index", index, "worker_id", lease.ID);
    Activities acts = activities ? activities() : Activities{};
    if (!acts.empty()) {
      logger_.Info("Activities since the last extension", "index", index, "worker_id", lease.ID, "activities",
                   acts.String(*clock_));
    } else {
      logger_.Debug("No activities to report since the last extension (idle timeout did not expire)");
    }

    base::Error err = extendOnce(ctx, lease, index, started);
    if (!err) continue;
    // Tested before URLError, so that a cancellation wrapped in one ends the loop quietly and is
    // not logged as a failed extension.
    if (base::Is(err, base::ErrCanceled())) {
      logger_.Info("Extension of the worker lease cancelled", "index", index, "worker_id", lease.ID);
      return;
    }
    if (auto* u = base::As<rq::URLError>(err)) {
      logger_.Warn("Extension failed", "index", index, "worker_id", lease.ID, "endpoint", u->URL, "err", u->Err);
      // A transport failure is retried at the next tick unless the error carries a sign-in that is
      // lost for good.
      if (token::IsPermanentAuthorizationError(err)) return;
      continue;
    }
    if (auto* d = base::As<LeaseDeniedError>(err)) {
      if (keeper_) keeper_->Submit(broker::AccessDeniedAction{d->ShortReason, d->Reason});
      return;
    }
    if (base::As<NoLeaseFoundError>(err)) {
      logger_.Info("Worker lease gone, cancelling extension...", "index", index, "worker_id", lease.ID);
      return;
    }
    // Whatever is left, such as a 500, is logged and tried again at the next tick.
    logger_.Info("Extension failed", "index", index, "worker_id", lease.ID, "err", err);
  }
}

}  // namespace agent::lease
