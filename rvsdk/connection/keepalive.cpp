#include "rvsdk/connection/keepalive.h"

#include "base/duration.h"
#include "base/retry.h"
#include "base/task.h"

namespace rvsdk::connection {
namespace {

const base::Kind kClosedConnection{"keepalive on a closed connection"};
// An attempt that failed while bytes of ours waited and the link took none
// of them: the path to the worker carries nothing.
const base::Kind kStalledLink{"keepalive over a link that takes nothing"};

// A call that waits on a connection that has been this quiet has the
// worker probed at once rather than at the next tick.
constexpr base::Duration kProbeQuiet = std::chrono::seconds(1);

// One attempt: the request runs on a task of its own, which hands its
// result over without waiting for a reader; a late result is dropped. The
// time limit starts again while the worker sends or the link still takes
// our bytes: on a busy link the request and its answer queue behind a
// stream's bytes, and such a worker is alive.
base::Error Attempt(const base::Context& ctx, const ssh::ClientPtr& client, StatusReporter& reporter,
                    base::Duration timeout) {
  auto start = std::chrono::steady_clock::now();
  auto result = base::MakeChan<base::Error>(1);
  auto [rctx, rcancel] = base::WithCancel(ctx);
  base::Go(
      [client, result, rctx = rctx] { (void)result.TrySend(client->KeepAlive(rctx)); }, "ssh-keepalive-request");
  base::Error out;
  bool answered = false;
  int64_t acked = client->Acked();
  for (base::Duration limit = timeout;;) {
    bool expired = false;
    base::Select(base::OnRecv(result,
                              [&](std::optional<base::Error> e) {
                                answered = true;
                                out = e ? *e : base::Error();
                              }),
                 base::OnRecv(base::RealClock().After(limit), [&](std::optional<base::Time>) { expired = true; }),
                 base::OnDone(ctx, [&] { out = ctx.Err(); }));
    if (!expired) break;
    const base::Duration quiet = client->Silence();
    if (quiet < timeout) {
      limit = timeout - quiet;
      continue;
    }
    // Our bytes still queue for the link, and it takes them: the request
    // waits behind them.
    if (int64_t now = client->Acked(); client->Unsent() > 0 && now > acked) {
      acked = now;
      limit = timeout;
      continue;
    }
    out = base::Errorf("keepalive request failed: timed out after {}", base::FormatDuration(timeout));
    if (client->Unsent() > 0 && client->Acked() == acked) {
      out = base::WrapKind(out, kStalledLink, "nothing of ours was acknowledged");
    }
    break;
  }
  rcancel();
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
                          agent::logs::Slog log, base::Duration interval, base::Duration timeout) {
  return base::Go(
      [=] {
        auto ticker = base::RealClock().NewTicker(interval);
        // The connection's end wakes the task at once: until the report,
        // calls would go to a connection that is gone.
        base::Chan<base::Unit> ended = client->Done();
        base::Chan<base::Unit> awaited = client->AwaitStarted();
        // Something waits on a worker that has sent nothing for a whole
        // attempt, with none of our bytes still on the way to it (it is
        // hung), or with ours queued and none of them acknowledged (the path
        // is dead): the calls are not held nine attempts more.
        auto hung = [&](const base::Error& e) {
          return client->AwaitingAnswers() > 0 && client->Silence() >= timeout &&
                 (client->Unsent() == 0 || base::IsKind(e, kStalledLink));
        };
        // A call waiting on a connection that was busy a moment ago is
        // looked at again once it has been quiet for kProbeQuiet.
        const base::Chan<base::Time> never = base::MakeChan<base::Time>();
        base::Chan<base::Time> recheck = never;
        for (;;) {
          bool stop = false, probe = false;
          base::Select(base::OnRecv(ticker->C()), base::OnRecv(ended),
                       base::OnRecv(awaited, [&](std::optional<base::Unit>) { probe = true; }),
                       base::OnRecv(recheck, [&](std::optional<base::Time>) { probe = true; }),
                       base::OnDone(ctx, [&] { stop = true; }));
          if (stop) break;
          if (probe) {
            recheck = never;
            if (client->AwaitingAnswers() == 0) continue;
            const base::Duration quiet = client->Silence();
            if (quiet < kProbeQuiet) {
              recheck = base::RealClock().After(kProbeQuiet - quiet);
              continue;
            }
          }
          base::Error err = base::retry::Do(
              ctx, [&] { return Attempt(ctx, client, *reporter, timeout); }, base::retry::Attempts(10),
              base::retry::Delay(std::chrono::milliseconds(200)), base::retry::DelayType(base::retry::BackOffDelay),
              base::retry::MaxJitter(std::chrono::milliseconds(100)), base::retry::MaxDelay(std::chrono::seconds(1)),
              base::retry::RetryIf(
                  [&](const base::Error& e) { return !base::IsKind(e, kClosedConnection) && !hung(e); }),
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
