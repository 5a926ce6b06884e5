// The latency race: every eligible zone is pinged at once (at most
// kMaxConcurrentPings in flight) under a deadline that doubles from 15 ms
// after every four tries without an answer; the first zone to answer wins.
#include <atomic>

#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/reporting/recover.h"
#include "base/task.h"

namespace agent::discovery {

namespace {

constexpr base::Duration kFirstDeadline = std::chrono::milliseconds(15);
constexpr base::Duration kLastDeadline = std::chrono::seconds(1);
constexpr int kTriesPerDeadline = 4;

}  // namespace

base::Result<Datacenter> Cloud::race(const base::Context& ctx, const std::vector<parsedDatacenter>& zones,
                                     int index) const {
  auto shared = std::make_shared<const std::vector<parsedDatacenter>>(zones);
  for (base::Duration deadline = kFirstDeadline; deadline < kLastDeadline; deadline *= 2) {
    for (int attempt = 1; attempt <= kTriesPerDeadline; ++attempt) {
      if (auto err = ctx.Err()) return err;
      logger.Trace("Trying to ping a zone endpoint", "max_latency", deadline, "attempt", attempt);
      auto [tctx, cancel] = base::WithTimeout(ctx, deadline);
      const base::MonoTime start = std::chrono::steady_clock::now();
      // One hand-off per try: a late answer of an earlier try never counts
      // in this one, with this try's start time.
      auto offered = base::MakeChan<size_t>();
      auto next = std::make_shared<std::atomic<size_t>>(0);
      const size_t workers = std::min(kMaxConcurrentPings, shared->size());
      for (size_t w = 0; w < workers; ++w) {
        base::Go(
            [c = client, tctx = tctx, offered, next, shared] {
              reporting::Recover([&] {
                for (size_t i = (*next)++; i < shared->size(); i = (*next)++) {
                  auto resp = c.Get(tctx, (*shared)[i].ping.String());
                  // Any answer counts, whatever its status; once the try is
                  // over no other zone is pinged.
                  if (!resp) {
                    if (tctx.Err()) return;
                    continue;
                  }
                  bool taken = false;
                  base::Select(base::OnSend(offered, i, [&](base::Error e) { taken = !e; }), base::OnDone(tctx));
                  (*resp)->body->Close().Ignore();
                  if (taken || tctx.Err()) return;
                }
              });
            },
            "zone-ping");
      }
      std::optional<size_t> won;
      base::Select(base::OnRecv(offered, [&](size_t i) { won = i; }), base::OnDone(tctx));
      cancel();
      if (!won) continue;
      const auto latency = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
      const parsedDatacenter& z = (*shared)[*won];
      submit(keeper::Action(
          broker::PickedServerAction{.Idx = index, .ID = z.id, .Latency = latency, .Server = z.ping.host}));
      return Datacenter{z.id, z.lease.String(), z.capability};
    }
  }
  return base::Make<ZonesPingTimeoutError>();
}

}  // namespace agent::discovery
