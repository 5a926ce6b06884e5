#include "rvsdk/connection/keepalive.h"

#include "base/duration.h"
#include "base/retry.h"
#include "base/task.h"

namespace rvsdk::connection {
namespace {

const base::Kind kClosedConnection{"keepalive on a closed connection"};

// One attempt: the request runs on a task of its own, which hands its
// result over without waiting for a reader; a late result is dropped.
base::Error Attempt(const base::Context& ctx, const ssh::ClientPtr& client, StatusReporter& reporter,
                    base::Duration timeout) {
  auto start = std::chrono::steady_clock::now();
  auto result = base::MakeChan<base::Error>(1);
  auto [rctx, rcancel] = base::WithTimeout(ctx, timeout + std::chrono::seconds(1));
  base::Go(
      [client, result, rctx = rctx, rcancel = rcancel] {
        (void)result.TrySend(client->KeepAlive(rctx));
        rcancel();
      },
      "ssh-keepalive-request");
  base::Error out;
  bool answered = false;
  base::Select(base::OnRecv(result,
                            [&](std::optional<base::Error> e) {
                              answered = true;
                              out = e ? *e : base::Error();
                            }),
               base::OnRecv(base::RealClock().After(timeout),
                            [&](std::optional<base::Time>) {
                              out = base::Errorf("keepalive request failed: timed out after {}",
                                                 base::FormatDuration(timeout));
                            }),
               base::OnDone(ctx, [&] { out = ctx.Err(); }));
  if (answered && !out) {
    reporter.ReportLatency(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start));
    return base::Error();
  }
  // Whatever ended the connection (a reset as well as an EOF), no attempt
  // can succeed on it.
  if (answered && (base::Is(out, base::ErrEOF()) || client->Done().Closed())) {
    return base::WrapKind(out, kClosedConnection, "keepalive failed due to closed connection");
  }
  if (answered && ctx.Err()) return ctx.Err();
  if (answered) return base::Wrap(out, "failed to send a keepalive request");
  return out;
}

}  // namespace

base::Task StartKeepAlive(const base::Context& ctx, ssh::ClientPtr client, std::shared_ptr<StatusReporter> reporter,
                          agent::logs::Slog log, base::Duration interval, base::Duration timeout,
                          std::function<bool()> waiting) {
  return base::Go(
      [=] {
        auto ticker = base::RealClock().NewTicker(interval);
        // The connection's end wakes the task at once: until the report,
        // calls would go to a connection that is gone.
        base::Chan<base::Unit> ended = client->Done();
        for (;;) {
          bool stop = false;
          base::Select(base::OnRecv(ticker->C()), base::OnRecv(ended), base::OnDone(ctx, [&] { stop = true; }));
          if (stop) break;
          base::Error err = base::retry::Do(
              ctx, [&] { return Attempt(ctx, client, *reporter, timeout); }, base::retry::Attempts(10),
              base::retry::Delay(std::chrono::milliseconds(200)), base::retry::DelayType(base::retry::BackOffDelay),
              base::retry::MaxJitter(std::chrono::milliseconds(100)), base::retry::MaxDelay(std::chrono::seconds(1)),
              base::retry::RetryIf([&](const base::Error& e) {
                return !base::IsKind(e, kClosedConnection) && !(waiting && waiting());
              }),
              base::retry::OnRetry([&](unsigned attempt, const base::Error& e) {
                log.Info("Retrying SSH keepalive", "attempt", static_cast<int64_t>(attempt), "error", e);
              }));
          if (!err) continue;
          if (ctx.Err()) break;  // cancelled: no report
          reporter->ReportError(err);
          break;
        }
        ticker->Stop();
      },
      "ssh-keepalive");
}

}  // namespace rvsdk::connection
