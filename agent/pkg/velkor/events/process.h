// The batching machinery shared by the engine-event and error-event
// listeners: a batcher that hands on at most `size` events, or what arrived
// within one tick of `interval`, and a worker that submits one batch at a
// time. Internal to this folder.
#pragma once

#include <atomic>
#include <functional>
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

// The clock of the batchers' tickers; tests swap in a fake one.
inline std::atomic<base::Clock*>& BatchClock() {
  static std::atomic<base::Clock*> clock{&base::RealClock()};
  return clock;
}

// Opens an event source: its events, and a channel that carries at most
// one error marking its end (nil when the source never fails).
template <typename T>
using Source = std::function<std::pair<base::Chan<T>, base::Chan<base::Error>>(const base::Context&)>;
template <typename T>
using Forward = std::function<base::Error(const base::Context&, const std::vector<T>&)>;

// Batches of the events of in, handed on unbuffered; the channel closes
// after the last batch once in is closed.
template <typename T>
base::Chan<std::vector<T>> batch(base::Chan<T> in, base::Duration interval, size_t size) {
  auto out = base::MakeChan<std::vector<T>>();
  base::Go(
      [in, out, interval, size] {
        reporting::Recover([&] {
          auto ticker = BatchClock().load()->NewTicker(interval);
          std::vector<T> held;
          held.reserve(size);
          auto handOn = [&] {
            // A copy goes out; the batcher keeps its storage for the next.
            out.Send(held).Ignore();
            held.clear();
          };
          for (bool closed = false; !closed;) {
            base::Select(base::OnRecv(ticker->C(),
                                      [&] {
                                        if (!held.empty()) handOn();
                                      }),
                         base::OnRecv(in, [&](std::optional<T> v) {
                           if (!v) {
                             closed = true;
                             return;
                           }
                           held.push_back(std::move(*v));
                           if (held.size() >= size) handOn();
                         }));
          }
          if (!held.empty()) handOn();
          out.Close().Ignore();
          ticker->Stop();
        });
      },
      "events-batcher");
  return out;
}

// Takes events from source and submits them in batches through forward
// until the source ends (no error for its clean end or a cancellation),
// ctx ends (no error), or a submission fails permanently (that error). The
// events already taken are still submitted after it returns.
template <typename T>
base::Error process(const base::Context& ctx, const logs::Slog& logger, const std::string& kind,
                    const Source<T>& source, Forward<T> forward) {
  auto in = base::MakeChan<T>();
  auto errc = base::MakeChan<base::Error>(1);
  auto batches = batch(in, kBatchInterval, kBatchSize);

  base::Go(
      [batches, errc, forward = std::move(forward), logger, kind] {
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
