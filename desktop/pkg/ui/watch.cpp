#include "desktop/pkg/ui/watch.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string_view>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/middleware.h"
#include "agent/pkg/version/version.h"
#include "base/chan.h"
#include "base/retry.h"
#include "base/task.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/events/events.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"

namespace desktop::ui {

namespace broker = core::broker;
namespace container = engine::api::types::container;
using core::keeper::Action;

namespace {

using Summaries = std::vector<container::Summary>;
using ClientPtr = std::shared_ptr<engine::client::Client>;

// The function that ends the current watch. Read and replaced from the UI
// keeper's and the agents' dispatchers.
class CancelHolder {
 public:
  void Call() {
    base::CancelFunc fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    fn();
  }
  // Ends the current watch and keeps next in its place, as one step, so two
  // agent runs never both keep a watch.
  void Replace(base::CancelFunc next) {
    base::CancelFunc old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(fn_, std::move(next));
    }
    old();
  }

 private:
  std::mutex mu_;  // guards fn_
  base::CancelFunc fn_ = [] {};
};

// Submits a on k unless ctx ends first. The keeper may be slow to take it
// (its dispatcher hands lists to the containers section), and a watch that
// has ended must not keep waiting; a keeper that has ended refuses at once.
void SubmitWithin(const base::Context& ctx, const std::shared_ptr<broker::EngineKeeper>& k, Action a) {
  if (ctx.Err() || !k) return;
  auto done = base::MakeChan<base::Unit>();
  base::Go(
      [k, a = std::move(a), done] {
        k->Submit(a);
        done.Close().Ignore();
      },
      "container-watch-submit");
  base::Select(base::OnRecv(done), base::OnDone(ctx));
}

// All but the answers of an idle cloud slot or an unreachable local engine,
// and cancellations. A listing that ran out of time is worth a line.
bool WorthLogging(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled())) return false;
  const std::string text = err.Message();
  return text.find("Worker is not obtained yet") == std::string::npos &&
         text.find("is not available") == std::string::npos;
}

bool IsReaper(const container::Summary& c) { return c.Labels && c.Labels->count(kReaperLabel) > 0; }

// One source of containers: the process's clients, or a slot's own.
struct Source {
  ClientPtr client;
  ClientPtr streaming;
};

base::Result<ClientPtr> SlotClient(const std::string& addr, int slot, bool streaming) {
  std::vector<engine::client::Opt> opts = {engine::client::WithHTTPHeaders({
      {core::lease::kInternalCallHeader, "true"},
      {"User-Agent", core::version::UserAgent()},
      {core::lease::kSlotHeader, std::to_string(slot)},
  })};
  if (streaming) opts.push_back(engine::client::WithTimeout(base::Duration(0)));
  return core::velkor::NewInternalClient(addr, std::move(opts));
}

// One listing of every source, product containers only, newest first.
base::Result<Summaries> ListOnce(const base::Context& ctx, const std::vector<Source>& sources,
                                 const WatchOptions& opts) {
  Summaries all;
  for (const auto& s : sources) {
    auto [lctx, cancel] = base::WithTimeout(ctx, opts.listTimeout);
    container::ListOptions lo;
    lo.All = true;
    lo.Filters.Add("label", kProductLabel);
    auto [list, err] = s.client->ContainerList(lctx, lo);
    cancel();
    if (err) return err;
    for (auto& c : list)
      if (!IsReaper(c)) all.push_back(std::move(c));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const container::Summary& a, const container::Summary& b) { return a.Created > b.Created; });
  return all;
}

void ListingTask(const base::Context& ctx, const std::shared_ptr<broker::EngineKeeper>& k,
                 const std::vector<Source>& sources, const std::string& runtime, base::Chan<base::Unit> trigger,
                 const WatchOptions& opts) {
  auto log = core::logs::Logger();
  auto timer = base::RealClock().NewTimer(opts.listInterval);
  // A listing that failed is tried again after a wait that grows from a
  // second to the interval: the change it was for must not wait minutes.
  const auto retries = base::retry::MakeConfig(base::retry::Delay(std::chrono::seconds(1)),
                                               base::retry::MaxDelay(opts.listInterval));
  unsigned failed = 0;
  for (;;) {
    auto listed = base::retry::Do(
        ctx, [&] { return ListOnce(ctx, sources, opts); }, base::retry::Attempts(3),
        base::retry::LastErrorOnly(true), base::retry::OnRetry([&](unsigned attempt, const base::Error& err) {
          if (WorthLogging(err))
            log.Warn("Failed to list containers, retrying...", "attempt", static_cast<int64_t>(attempt), "runtime",
                     runtime, "err", err);
        }));
    base::Duration wait = opts.listInterval;
    if (listed.ok()) {
      failed = 0;
      SubmitWithin(ctx, k, Action(ContainersDiscoveredAction{std::move(*listed), ctx}));
    } else {
      wait = std::min(wait, base::retry::NextDelay(retries, failed++));
    }
    // A new wait after every listing; a tick that came meanwhile is stale.
    timer->Stop();
    std::optional<base::Time> stale;
    (void)timer->C().TryRecv(&stale);
    timer->Reset(wait);
    bool ended = false;
    base::Select(base::OnRecv(trigger, [&](base::Unit, bool ok) { ended = !ok; }), base::OnRecv(timer->C()),
                 base::OnDone(ctx, [&] { ended = true; }));
    if (ended) break;
  }
  timer->Stop();
}

// The actions after which the list differs; a removal is "remove" on some
// engines and "destroy" on others.
bool ChangesTheList(std::string_view action) {
  return action == "create" || action == "start" || action == "die" || action == "destroy" || action == "remove";
}

// A stream that brought an event, or stayed open this long, worked: the
// wait before the next one starts again from the shortest.
constexpr base::Duration kStreamWorked = std::chrono::seconds(5);

// Follows one source's event stream until ctx ends, offering a signal to
// trigger per event. A stream that ends is opened again, after a wait that
// grows while streams fail and starts again from the shortest after one
// that worked (an engine restarted under the watch is followed again
// within seconds of its return); every re-opened stream asks for a listing,
// since what changed while none was open is not in it.
void FollowEvents(const base::Context& ctx, const Source& s, const std::string& runtime,
                  base::Chan<base::Unit> trigger, const WatchOptions& opts) {
  auto log = core::logs::Logger();
  engine::api::types::events::ListOptions eo;
  eo.Since = "1s";
  // The type alone: engines differ on event filters of actions (some match
  // names of their own) and of labels (some match a bare key, some only
  // key=value), so the rest is picked out here.
  eo.Filters.Add("type", "container");
  const auto waits = base::retry::MakeConfig(base::retry::MaxDelay(opts.maxEventRetryDelay));
  unsigned failed = 0;  // streams in a row that did not work
  for (bool first = true;; first = false) {
    const auto opened = std::chrono::steady_clock::now();
    auto [messages, errs] = s.streaming->Events(ctx, eo);
    base::Error err;
    bool over = false, events = false;
    // Events returns once the engine has answered: an error already there
    // is a stream that never opened.
    if (std::optional<base::Error> early; errs.TryRecv(&early)) {
      over = true;
      err = early.value_or(base::New("event stream ended"));
    } else if (!first) {
      (void)trigger.TrySend(base::Unit{});
    }
    while (!over) {
      base::Select(base::OnRecv(messages,
                                [&](std::optional<engine::api::types::events::Message> m) {
                                  if (!m) return;
                                  events = true;
                                  if (ChangesTheList(m->Action) && m->Actor.Attributes.count(kProductLabel) > 0)
                                    (void)trigger.TrySend(base::Unit{});  // one pending signal is enough
                                }),
                   base::OnRecv(errs, [&](std::optional<base::Error> e) {
                     over = true;
                     err = e ? *e : base::New("event stream ended");
                   }));
    }
    if (ctx.Err()) return;
    const bool worked = events || std::chrono::steady_clock::now() - opened >= kStreamWorked;
    if (worked) failed = 0;
    // The first failure after a stream that worked says so; the ones that
    // follow while the engine stays away only at debug level.
    if (WorthLogging(err)) {
      if (failed == 0) {
        log.Warn("Failed to watch for container events, retrying...", "err", err, "runtime", runtime);
      } else {
        log.Debug("Failed to watch for container events, retrying...", "attempt", static_cast<int64_t>(failed),
                  "err", err, "runtime", runtime);
      }
    }
    if (base::Sleep(ctx, base::retry::NextDelay(waits, failed++))) return;
  }
}

bool IsRunning(const action::UIStatePtr& s) { return dynamic_cast<const action::RunningState*>(s.get()) != nullptr; }

}  // namespace

std::vector<int> watchedSlots(const broker::EngineStatePtr& state) {
  std::vector<int> out;
  if (const auto* c = dynamic_cast<const broker::CloudState*>(state.get())) {
    for (const auto& [idx, info] : c->Info)
      if (info.Active && !info.Lease.ID.empty()) out.push_back(idx);
  }
  return out;
}

bool shouldCancelWatch(const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& next) {
  if (a.Is<broker::RuntimeChangedAction>()) return true;
  if (dynamic_cast<const broker::CloudState*>(next.get())) return watchedSlots(next).empty();
  return false;
}

bool shouldDoWatch(const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& next) {
  const auto* n = next.get();
  if (dynamic_cast<const broker::CloudState*>(n)) {
    // Every new lease changes what the slots serve; a passivation drops a
    // slot that others may outlive.
    if (!a.Is<broker::ObtainedLeaseAction>() && !a.Is<broker::PassivationAction>()) return false;
    return !watchedSlots(next).empty();
  }
  if (dynamic_cast<const broker::EmbeddedState*>(n)) return a.Is<broker::EmbeddedRuntimeStartedAction>();
  if (dynamic_cast<const broker::LocalState*>(n)) return a.Is<broker::RuntimeChangedAction>();
  return false;
}

void doWatchContainers(const base::Context& ctx, const std::string& runtime, const action::ProcessPtr& p,
                       std::vector<int> slots, WatchOptions opts) {
  auto log = core::logs::Logger();
  auto k = p->State();
  // 1.
  SubmitWithin(ctx, k, Action(ContainersDiscoveredAction{std::nullopt, ctx}));
  std::vector<Source> sources;
  if (slots.empty()) {
    sources.push_back({p->Client(), p->StreamingClient()});
  } else {
    for (int slot : slots) {
      auto c = SlotClient(p->Addr, slot, false);
      auto sc = SlotClient(p->Addr, slot, true);
      if (!c || !sc) {
        log.Warn("Failed to create container watch client", "runtime", runtime, "err",
                 !c ? c.error() : sc.error());
        continue;
      }
      sources.push_back({*c, *sc});
    }
    if (sources.empty()) return;
  }
  // 2., 3.
  auto trigger = base::MakeChan<base::Unit>(1);
  base::WaitGroup wg;
  wg.Go([=] { ListingTask(ctx, k, sources, runtime, trigger, opts); });
  // 4., 5.
  log.Info("Starting container watch", "runtime", runtime);
  for (const auto& s : sources) wg.Go([=] { FollowEvents(ctx, s, runtime, trigger, opts); });
  base::Select(base::OnDone(ctx));
  // 6.
  log.Info("Stopped container watch", "runtime", runtime);
  trigger.Close().Ignore();
  wg.Wait();
  if (!slots.empty()) {
    for (auto& s : sources) {
      s.client->Close().Ignore();
      s.streaming->Close().Ignore();
    }
  }
}

UISubscription watchContainers(const base::Context& shell, WatchOptions opts) {
  auto holder = std::make_shared<CancelHolder>();
  return [shell, holder, opts](const Action&, const action::UIStatePtr& prev, const action::UIStatePtr& next) {
    const auto* running = dynamic_cast<const action::RunningState*>(next.get());
    if (!running) {
      holder->Call();
      return;
    }
    if (IsRunning(prev)) return;
    const action::ProcessPtr p = running->Agent;
    if (!p) return;
    std::weak_ptr<broker::EngineKeeper> weak = p->State();
    std::weak_ptr<agent::Process> weakp = p;
    p->State()->Subscribe([shell, holder, opts, weak, weakp](const Action& a, const broker::EngineStatePtr& prev,
                                                              const broker::EngineStatePtr& next) {
      if (a.Is<ContainersDiscoveredAction>()) return;
      if (shouldCancelWatch(a, prev, next)) {
        holder->Call();
        // Queued here, before the next watch starts: a clearing submitted
        // from a task of its own could land after that watch's first list
        // and leave the list unknown. Submit never waits on the dispatcher.
        if (auto k = weak.lock()) k->Submit(ContainersDiscoveredAction{});
      }
      if (!shouldDoWatch(a, prev, next)) return;
      auto p = weakp.lock();
      if (!p) return;
      auto [wctx, cancel] = base::WithCancel(shell);
      // The watch also ends with this agent run.
      auto unhook = base::AfterFunc(next->Context(), cancel);
      holder->Replace(cancel);
      auto task = base::TryGo(
          [wctx = wctx, cancel = cancel, unhook, runtime = next->RuntimeName(), p, slots = watchedSlots(next),
           opts] {
            doWatchContainers(wctx, runtime, p, slots, opts);
            unhook();
            cancel();
          },
          "container-watch");
      if (!task) {
        unhook();
        cancel();
        core::logs::Logger().Warn("Failed to start container watch", "err", task.error());
      }
    });
  };
}

}  // namespace desktop::ui
