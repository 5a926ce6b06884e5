/*
 * Asks the lease's own endpoint to delete a worker and turns the answer into log records and an
 * error. A 204 and a 410 both count as done, so ending a worker twice is not a failure. Other
 * answers are logged with their body, and those outside 200 to 299 also become an error.
 */
#include <fmt/format.h>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/requests/requests.h"
#include "base/io.h"

namespace agent::lease {

namespace rq = requests;

base::Error Client::TerminateLease(const base::Context& ctx, const Lease& lease, int index) const {
  logger_.Trace("Executing the worker termination request", "worker_id", lease.ID);
  base::Error refused;
  base::Error err =
      rq::Builder(lease.LeaseExtensionEndpoint)
          .Client(client_)
          .Delete()
          .Path(fmt::format("/lease/{}", lease.ID))
          // Every status is looked at by the handler.
          .AddValidator([](base::http::Response&) { return base::Error(); })
          .Handle([&](base::http::Response& resp) -> base::Error {
            if (resp.status == 204) {
              logger_.Info("Worker terminated", "index", index, "worker_id", lease.ID);
            } else if (resp.status == 410) {
              logger_.Info("Worker already terminated", "index", index, "worker_id", lease.ID);
            } else {
              auto body = rq::Builder::ReadBody(resp);
              if (!body) return base::Wrap(body.error(), "read response while terminating worker");
              logger_.Info("Unexpected response during the worker termination", "index", index, "status_code",
                           resp.status, "worker_id", lease.ID, "body", *body);
              // A 200 is thus logged as unexpected but gives no error, while a 404 gives one. The
              // refusal is stored outside the handler, which still returns success and discards
              // what is left of the body.
              if (resp.status < 200 || resp.status > 299) {
                refused = base::Errorf("terminate worker {}: unexpected status: {}", lease.ID, rq::StatusLine(resp));
              }
            }
            (void)rq::Builder::Discard(resp);
            return base::Error();
          })
          .Fetch(ctx);
  // An error from the exchange itself, or from reading the body, goes before a refusal by status.
  if (err) return err;
  return refused;
}

}  // namespace agent::lease
