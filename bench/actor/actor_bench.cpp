// Messages through one actor's mailbox and request/reply round trips, each
// against the same traffic as a plain channel hand-off between two tasks.
// PROFILE_ONLY=mailbox|channel|request|round_trip in the environment runs
// that one figure alone, for perf stat or a profiler.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "actor/actor.h"
#include "base/chan.h"
#include "base/task.h"
#include "bench/support/bench.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 500000;
constexpr int kRoundTrips = 50000;
constexpr int kRounds = 5;

struct Tick {
  static constexpr std::string_view kMessageName = "bench::Tick";
  int n = 0;
};
struct Tock {
  static constexpr std::string_view kMessageName = "bench::Tock";
  int n = 0;
};

// One sender task, one actor counting until all have arrived.
double MailboxRate(actor::System& sys) {
  auto done = base::MakeChan<base::Unit>(1);
  auto count = std::make_shared<int>(0);
  actor::Ref a = sys.Spawn(actor::Props::FromFunc([count, done](actor::Context& ctx) {
    if (ctx.Message().Is<Tick>() && ++*count == kMessages) done.Send(base::Unit{}).Ignore();
  }));
  double s = bench::Seconds([&] {
    base::Go([&sys, a] {
      for (int i = 0; i < kMessages; ++i) sys.Send(a, Tick{i});
    });
    (void)done.Recv();
  });
  sys.Stop(a);
  return kMessages / s;
}

// The same hand-off over a buffered channel between two tasks.
double ChannelRate() {
  auto ch = base::MakeChan<int>(128);
  auto done = base::MakeChan<base::Unit>(1);
  return kMessages / bench::Seconds([&] {
    base::Go([ch, done] {
      int count = 0;
      while (ch.Recv()) ++count;
      done.Send(base::Unit{}).Ignore();
    });
    base::Go([ch] {
      for (int i = 0; i < kMessages; ++i) ch.Send(i).Ignore();
      ch.Close().Ignore();
    });
    (void)done.Recv();
  });
}

// Sequential requests from one task, each answered by the actor.
double RequestRate(actor::System& sys) {
  actor::Ref a = sys.Spawn(actor::Props::FromFunc([](actor::Context& ctx) {
    if (auto* t = ctx.Message().As<Tick>()) ctx.Respond(Tock{t->n});
  }));
  double s = bench::Seconds([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      auto r = sys.Request(a, Tick{i}, 10s).Wait();
      if (!r.ok()) std::abort();
    }
  });
  sys.Stop(a);
  return kRoundTrips / s;
}

// The same round trip as a request channel and a reply channel.
double ChannelRoundTripRate() {
  auto req = base::MakeChan<int>();
  auto rep = base::MakeChan<int>();
  base::Go([req, rep] {
    while (auto v = req.Recv()) rep.Send(*v).Ignore();
  });
  double s = bench::Seconds([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      req.Send(i).Ignore();
      (void)rep.Recv();
    }
  });
  req.Close().Ignore();
  return kRoundTrips / s;
}

}  // namespace

int main() {
  actor::System sys;
  if (const char* only = std::getenv("PROFILE_ONLY")) {
    // A profiling run of one figure: mailbox, channel, request or round_trip.
    std::string o = only;
    double r = o == "mailbox" ? MailboxRate(sys)
               : o == "channel" ? ChannelRate()
               : o == "request" ? RequestRate(sys)
                                : ChannelRoundTripRate();
    std::printf("profiled %s: %.4g per second\n", only, r);
    return 0;
  }
  bench::Compare("actor_mailbox_one_sender", "msg/s", kRounds, [&] { return MailboxRate(sys); }, ChannelRate);
  bench::Compare("actor_request_reply", "req/s", kRounds, [&] { return RequestRate(sys); }, ChannelRoundTripRate);
  return 0;
}
