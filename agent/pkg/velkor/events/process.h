// The batching machinery shared by the engine-event and error-event
// listeners: a batcher that hands on at most `size` events, or what arrived
// within one tick of `interval`, and a worker that submits one batch at a
// time. Internal to this folder.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/velkor/events/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/task.h"

namespace agent::velkor::events {

inline constexpr size_t kBatchSize = 10;
inline constexpr base::Duration kBatchInterval = std::chrono::seconds(1);

// A clock that tests swap in for one of this folder's waits. Whoever
// starts a wait holds the clock until the wait is over, so a test may drop
// its fake clock while a task of an earlier test still stops a ticker on it.
class ClockHook {
 public:
  std::shared_ptr<base::Clock> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return clock_;
  }
  // nullptr puts the real clock back.
  void Set(std::shared_ptr<base::Clock> c) {
    std::lock_guard<std::mutex> lk(mu_);
    clock_ = c ? std::move(c) : Real();
  }

 private:
  // The real clock lives for the whole process: nothing to own.
  static std::shared_ptr<base::Clock> Real() {
    return std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::RealClock());
  }
  mutable std::mutex mu_;  // guards clock_
  std::shared_ptr<base::Clock> clock_ = Real();
};

// The clock of the batchers' tickers.
inline ClockHook& BatchClock() {
  static ClockHook hook;
  return hook;
}
// The clock of the engine-event listener's waits between attempts.
inline ClockHook& RetryClock() {
  static ClockHook hook;
  return hook;
}

// Opens an event source: its events, and a channel that carries at most
// one error marking its end (nil when the source never fails).
template <typename T>
using Source = std::function<std::pair<base::Chan<T>, base::Chan<base::Error>>(const base::Context&)>;
template <typename T>
using Forward = std::function<base::Error(const base::Context&, const std::vector<T>&)>;

// Batches of the events of in, handed on unbuffered; the channel closes
// after the last batch once in is closed. A batch goes at the next tick of
// a ticker of `interval` started with the batcher, but the batcher sets a
// timer for that tick only while it holds events: an idle one never wakes.
template <typename T>
base::Chan<std::vector<T>> batch(base::Chan<T> in, base::Duration interval, size_t size) {
  auto out = base::MakeChan<std::vector<T>>();
  base::Go(
      [in, out, interval, size, clock = BatchClock().Get()] {
        reporting::Recover([&] {
          const base::Time start = clock->Now();
          std::unique_ptr<base::Timer> timer;
          base::Chan<base::Time> tick;  // nil while nothing is held
          std::vector<T> held;
          held.reserve(size);
          auto handOn = [&] {
            if (timer) timer->Stop();
            tick = base::Chan<base::Time>();
            // A copy goes out; the batcher keeps its storage for the next.
            out.Send(held).Ignore();
            held.clear();
          };
          for (bool closed = false; !closed;) {
            base::Select(base::OnRecv(tick,
                                      [&] {
                                        if (!held.empty()) handOn();
                                      }),
                         base::OnRecv(in, [&](std::optional<T> v) {
                           if (!v) {
                             closed = true;
                             return;
                           }
                           if (held.empty()) {
                             // The next tick of the batcher's ticker.
                             auto since = std::max(clock->Now() - start, base::Duration(0));
                             timer = clock->NewTimer(interval - since % interval);
                             tick = timer->C();
                           }
                           held.push_back(std::move(*v));
                           if (held.size() >= size) handOn();
                         }));
          }
          if (!held.empty()) handOn();
          out.Close().Ignore();
        });
      },
      "events-batcher");
  return out;
}

// Takes events from source and submits them in batches through forward
// until the source ends (no error for its clean end or a cancellation),
// ctx ends (no error), or a submission fails permanently (that error). The
// events already taken are still submitted after it returns; finished (when
// not nil) is closed once that is done.
template <typename T>
base::Error process(const base::Context& ctx, const logs::Slog& logger, const std::string& kind,
                    const Source<T>& source, Forward<T> forward,
                    base::Chan<base::Unit> finished = base::Chan<base::Unit>()) {
  auto in = base::MakeChan<T>();
  auto errc = base::MakeChan<base::Error>(1);
  auto batches = batch(in, kBatchInterval, kBatchSize);

  base::Go(
      [batches, errc, forward = std::move(forward), logger, kind, finished] {
        reporting::Recover([&] {
          // Not the caller's context: the last batches go out after it ended.
          auto [wctx, wcancel] = base::WithCancel(base::Background());
          for (;;) {
            auto b = batches.Recv();
            if (!b) break;
            base::Error err = forward(wctx, *b);
            if (!err) {
              logger.Trace("Submitted events", "events", b->size(), "events_type", kind);
              continue;
            }
            if (!base::As<PermanentEventsError>(err)) {
              logger.Warn("Failed to submit events, dropping batch...", "err", err, "count", b->size(), "type", kind);
              continue;
            }
            base::Go(
                [batches, logger] {
                  int drained = 0;
                  while (batches.Recv()) ++drained;
                  logger.Trace("Drained and dropped events...", "drained", drained);
                },
                "events-drain");
            errc.Send(err).Ignore();
            break;
          }
          wcancel();
          errc.Close().Ignore();
        });
        if (!finished.is_nil()) finished.Close().Ignore();
      },
      "events-worker");

  auto [sctx, cancel] = base::WithCancel(ctx);
  auto [events, errs] = source(sctx);
  base::Error result;
  for (bool done = false; !done;) {
    base::Select(
        base::OnRecv(errs,
                     [&](std::optional<base::Error> e) {
                       done = true;
                       if (!e || !*e || base::Is(*e, base::ErrEOF()) || base::Is(*e, base::ErrCanceled())) return;
                       result = base::Wrap(*e, "events source");
                     }),
        base::OnRecv(errc,
                     [&](std::optional<base::Error> e) {
                       done = true;
                       if (e) result = *e;
                     }),
        base::OnRecv(events,
                     [&](std::optional<T> v) {
                       if (!v) {  // the source closed its stream: its end
                         done = true;
                         return;
                       }
                       base::Select(base::OnSend(in, std::move(*v), [](base::Error) {}),
                                    base::OnRecv(errc, [&](std::optional<base::Error> e) {
                                      done = true;
                                      if (e) result = *e;
                                    }));
                     }),
        base::OnDone(ctx, [&] { done = true; }));
  }
  cancel();
  in.Close().Ignore();
  return result;
}

}  // namespace agent::velkor::events
