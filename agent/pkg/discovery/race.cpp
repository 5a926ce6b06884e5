// The latency race: every eligible zone is pinged at once under a deadline
// that doubles from 15 ms after every four tries without an answer; the
// first zone to answer wins.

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
      // One task per zone: a zone that never answers must not keep any
      // other from being pinged within the try.
      for (size_t i = 0; i < shared->size(); ++i) {
        auto started = base::TryGo(
            [c = client, tctx = tctx, offered, shared, i] {
              reporting::Recover([&] {
                auto resp = c.Get(tctx, (*shared)[i].ping.String());
                // Any answer counts, whatever its status.
                if (!resp) return;
                base::Select(base::OnSend(offered, i, [](base::Error) {}), base::OnDone(tctx));
                (*resp)->body->Close().Ignore();
              });
            },
            "zone-ping");
        if (!started) logger.Debug("Unable to ping a zone", "id", (*shared)[i].id, "err", started.error());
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
