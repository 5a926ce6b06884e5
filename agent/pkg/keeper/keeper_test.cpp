#include "agent/pkg/keeper/keeper.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/keeper/logged.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"

namespace agent::keeper {
namespace {

struct Counter {
  base::Context ctx;
  int value = 0;
  base::Context Context() const { return ctx; }
};
using StatePtr = std::shared_ptr<const Counter>;

struct Add {
  int n = 0;
};
struct Ignored {};
// One writer's i-th action; it leaves the state as it is.
struct Tagged {
  int writer = 0, i = 0;
};
struct Named {
  std::string name;
  std::string String() const { return "named " + name; }
};

StatePtr Apply(const StatePtr& s, const Action& a) {
  if (auto* add = a.As<Add>()) {
    auto next = std::make_shared<Counter>(*s);
    next->value += add->n;
    return next;
  }
  return s;
}

// One recorded subscription call.
struct Call {
  std::string action;  // type name, "<nil>" for no action
  std::optional<int> prev, next;
  std::thread::id thread;
};

class Recorder {
 public:
  explicit Recorder(std::string name = "") : name_(std::move(name)) {}
  Subscription<Counter> Sub(std::vector<std::string>* order = nullptr, std::mutex* order_mu = nullptr) {
    return [this, order, order_mu](const Action& a, const StatePtr& prev, const StatePtr& next) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        calls_.push_back({a.TypeName(), prev ? std::optional<int>(prev->value) : std::nullopt,
                          next ? std::optional<int>(next->value) : std::nullopt, std::this_thread::get_id()});
      }
      if (order) {
        std::lock_guard<std::mutex> lk(*order_mu);
        order->push_back(name_ + ":" + a.TypeName());
      }
      if (hook_) hook_(a);
      (void)seen_.TrySend(base::Unit{});
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Waits until n calls have been made in all.
  void WaitCalls(size_t n) {
    for (;;) {
      if (Calls().size() >= n) return;
      (void)seen_.Recv();
    }
  }
  // As WaitCalls, false when they have not come within d.
  bool WaitCallsWithin(size_t n, base::Duration d) {
    auto deadline = base::RealClock().After(d);
    for (;;) {
      if (Count() >= n) return true;
      bool late = false;
      base::Select(base::OnRecv(seen_), base::OnRecv(deadline, [&](std::optional<base::Time>) { late = true; }));
      if (late) return Count() >= n;
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }
  std::function<void(const Action&)> hook_;

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<Call> calls_;
  base::Chan<base::Unit> seen_ = base::MakeChan<base::Unit>(1024);
};

struct Running {
  std::shared_ptr<Keeper<Counter>> keeper;
  base::CancelFunc cancel;
  base::Task run;
};

Running Start(std::shared_ptr<Keeper<Counter>> k, int initial = 0) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto init = std::make_shared<const Counter>(Counter{ctx, initial});
  base::Task run = base::Go([k, init] { k->Run(init); });
  return {k, cancel, run};
}

void Stop(Running& r) {
  r.cancel();
  r.run.Wait();
  (void)r.keeper->Done().Recv();
}

TEST(Keeper, SubscriptionBeforeRunGetsInitTwice) {
  auto k = NewKeeper<Counter>(Apply);
  Recorder rec;
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  rec.WaitCalls(1);
  Running r = Start(k, 5);
  rec.WaitCalls(2);
  Stop(r);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].action, "keeper::Init");
  EXPECT_EQ(calls[0].prev, std::nullopt);
  EXPECT_EQ(calls[0].next, std::nullopt);
  EXPECT_EQ(calls[1].action, "keeper::Init");
  EXPECT_EQ(calls[1].prev, std::nullopt);
  EXPECT_EQ(calls[1].next, 5);
}

TEST(Keeper, SubscriptionWhileRunningStartsWithTheCurrentState) {
  auto k = NewKeeper<Counter>(Apply);
  Running r = Start(k, 1);
  ASSERT_TRUE(k->Submit(Add{2}));
  Recorder first;
  ASSERT_TRUE(k->Subscribe(first.Sub()));
  // Once first has seen the Add, a later subscription must start from 3.
  first.WaitCalls(1);
  for (;;) {
    auto c = first.Calls();
    if (c.back().next == 3) break;
    first.WaitCalls(c.size() + 1);
  }
  Recorder late;
  ASSERT_TRUE(k->Subscribe(late.Sub()));
  late.WaitCalls(1);
  Stop(r);
  auto calls = late.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "keeper::Init");
  EXPECT_EQ(calls[0].prev, std::nullopt);
  EXPECT_EQ(calls[0].next, 3);
}

TEST(Keeper, IgnoredActionIsPublishedWithEqualStates) {
  auto k = NewKeeper<Counter>(Apply);
  std::vector<std::pair<StatePtr, StatePtr>> seen;
  std::mutex mu;
  auto got = base::MakeChan<base::Unit>(8);
  ASSERT_TRUE(k->Subscribe([&](const Action& a, const StatePtr& prev, const StatePtr& next) {
    if (!a.Is<Ignored>()) return;
    std::lock_guard<std::mutex> lk(mu);
    seen.emplace_back(prev, next);
    (void)got.TrySend(base::Unit{});
  }));
  Running r = Start(k, 7);
  ASSERT_TRUE(k->Submit(Ignored{}));
  (void)got.Recv();
  Stop(r);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].first, nullptr);
  EXPECT_EQ(seen[0].first, seen[0].second);
  EXPECT_EQ(seen[0].second->value, 7);
}

TEST(Keeper, SubscriptionsRunInOrderOneAtATimeOnOneTask) {
  auto k = NewKeeper<Counter>(Apply);
  std::vector<std::string> order;
  std::mutex order_mu;
  Recorder a("A"), b("B");
  auto entered = base::MakeChan<base::Unit>(1);
  auto release = base::MakeChan<base::Unit>();
  a.hook_ = [&](const Action& act) {
    if (!act.Is<Add>()) return;
    (void)entered.TrySend(base::Unit{});
    (void)release.Recv();
    std::lock_guard<std::mutex> lk(order_mu);
    order.push_back("A:returned");
  };
  ASSERT_TRUE(k->Subscribe(a.Sub(&order, &order_mu)));
  ASSERT_TRUE(k->Subscribe(b.Sub(&order, &order_mu)));
  Running r = Start(k);
  ASSERT_TRUE(k->Submit(Add{1}));
  (void)entered.Recv();
  {
    // A is inside its call for Add: B must not have been called for it.
    std::lock_guard<std::mutex> lk(order_mu);
    EXPECT_EQ(std::count(order.begin(), order.end(), "B:Add"), 0);
  }
  ASSERT_FALSE(release.Send(base::Unit{}));
  Stop(r);
  std::vector<std::string> want = {"A:keeper::Init", "B:keeper::Init", "A:keeper::Init", "B:keeper::Init",
                                   "A:Add", "A:returned", "B:Add", "A:<nil>", "B:<nil>"};
  // Test-local types print with their anonymous namespace.
  for (auto& s : order) {
    auto pos = s.find("(anonymous namespace)::");
    if (pos != std::string::npos) s.erase(pos, std::string("(anonymous namespace)::").size());
  }
  EXPECT_EQ(order, want);
  auto ca = a.Calls(), cb = b.Calls();
  for (const auto& c : ca) EXPECT_EQ(c.thread, ca[0].thread);
  for (const auto& c : cb) EXPECT_EQ(c.thread, ca[0].thread);
}

TEST(Keeper, EverySubscriptionGetsExactlyOneLastCall) {
  auto k = NewKeeper<Counter>(Apply);
  Recorder a, b;
  ASSERT_TRUE(k->Subscribe(a.Sub()));
  Running r = Start(k, 1);
  ASSERT_TRUE(k->Submit(Add{4}));
  ASSERT_TRUE(k->Subscribe(b.Sub()));
  Stop(r);
  for (Recorder* rec : {&a, &b}) {
    auto calls = rec->Calls();
    ASSERT_FALSE(calls.empty());
    int last_calls = 0;
    for (const auto& c : calls) last_calls += c.action == "<nil>";
    EXPECT_EQ(last_calls, 1);
    EXPECT_EQ(calls.back().action, "<nil>");
    EXPECT_EQ(calls.back().prev, 5);
    EXPECT_EQ(calls.back().next, std::nullopt);
  }
}

TEST(Keeper, SubmitAndSubscribeReturnAtOnceAfterTheEnd) {
  auto k = NewKeeper<Counter>(Apply);
  Recorder rec;
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  Running r = Start(k);
  Stop(r);
  size_t before = rec.Calls().size();
  EXPECT_FALSE(k->Submit(Add{1}));
  Recorder late;
  EXPECT_FALSE(k->Subscribe(late.Sub()));
  EXPECT_EQ(rec.Calls().size(), before);
  EXPECT_TRUE(late.Calls().empty());
}

TEST(Keeper, SubmitBeforeRunIsAppliedOnceItRuns) {
  auto k = NewKeeper<Counter>(Apply);
  Recorder rec;
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  auto submitted = base::MakeChan<bool>(1);
  base::Go([&] { (void)submitted.Send(k->Submit(Add{3})); });
  Running r = Start(k, 10);
  EXPECT_EQ(submitted.Recv(), std::optional<bool>(true));
  rec.WaitCalls(3);
  Stop(r);
  auto calls = rec.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].prev, 10);
  EXPECT_EQ(calls[2].next, 13);
}

TEST(Keeper, EveryTakenActionIsPublishedEvenWhenTheEndRaces) {
  auto k = NewKeeper<Counter>(Apply);
  Recorder rec;
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  Running r = Start(k);
  std::atomic<int> taken{0};
  base::WaitGroup wg;
  for (int t = 0; t < 4; ++t) {
    wg.Go([&] {
      for (int i = 0; i < 50; ++i) {
        if (k->Submit(Add{1})) ++taken;
      }
    });
  }
  ASSERT_TRUE(k->Submit(Add{1}));
  ++taken;
  r.cancel();
  wg.Wait();
  r.run.Wait();
  (void)k->Done().Recv();
  auto calls = rec.Calls();
  int published = 0;
  for (const auto& c : calls) published += c.action.find("Add") != std::string::npos;
  EXPECT_EQ(published, taken.load());
  EXPECT_EQ(calls.back().prev, taken.load());
}

// A subscription that waits for a writer (an actor that submits in its
// receive, say) holds up the dispatcher, and behind it the run loop. The
// writer must not wait in turn: its submissions return, and are applied in
// order once the subscription goes on.
TEST(Keeper, SubmitNeverWaitsForABusyDispatcher) {
  constexpr base::Duration kBound = std::chrono::seconds(20);
  auto k = NewKeeper<Counter>(Apply);
  auto gate = base::MakeChan<base::Unit>();
  auto held = base::MakeChan<base::Unit>(1);
  Recorder rec;
  rec.hook_ = [gate, held](const Action& a) {
    if (auto* add = a.As<Add>(); add && add->n == 1) {
      (void)held.TrySend(base::Unit{});
      (void)gate.Recv();
    }
  };
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  Running r = Start(k);
  ASSERT_TRUE(k->Submit(Add{1}));
  ASSERT_TRUE(held.Recv());
  // More than the run loop and its one slot towards the dispatcher hold.
  auto submitted = base::MakeChan<int>(1);
  base::Go([k, submitted] {
    int n = 0;
    for (int i = 0; i < 5; ++i) n += k->Submit(Add{10}) ? 1 : 0;
    (void)submitted.Send(n);
  });
  std::optional<int> n;
  base::Select(base::OnRecv(submitted, [&](std::optional<int> v) { n = v; }),
               base::OnRecv(base::RealClock().After(kBound)));
  gate.Close().Ignore();
  ASSERT_EQ(n, std::optional<int>(5)) << "a submission waited for the subscription";
  ASSERT_TRUE(rec.WaitCallsWithin(8, kBound));  // two Inits, Add{1}, five Add{10}
  Stop(r);
  auto calls = rec.Calls();
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(calls[i].next, 1 + 10 * static_cast<int>(i - 2)) << i;
}

// Blocks the dispatcher at Add{1} until gate closes: a subscription whose
// wait does not end.
struct stuckSubscription {
  base::Chan<base::Unit> gate, held;
  void operator()(const Action& a, const StatePtr&, const StatePtr&) const {
    if (auto* add = a.As<Add>(); add && add->n == 1) {
      (void)held.TrySend(base::Unit{});
      (void)gate.Recv();
    }
  }
};

// The process logger records for as long as this lives.
struct RecordedLogs {
  RecordedLogs() : before(logs::Logger()) { logs::SetLogger(logs::Slog(rec)); }
  ~RecordedLogs() { logs::SetLogger(before); }
  std::vector<logs::Record> Warnings() const {
    std::vector<logs::Record> w;
    for (auto& r : rec->Records())
      if (r.level == logs::Level::Warn) w.push_back(r);
    return w;
  }
  std::shared_ptr<logs::RecordingHandler> rec = std::make_shared<logs::RecordingHandler>();
  logs::Slog before;
};

// Calls of rec after the two Inits: the Add actions, values in order, each
// 10 more than the one before.
void ExpectAddsInOrder(const std::vector<Call>& calls, size_t from, size_t adds, int first) {
  size_t seen = 0;
  int want = first;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].action.find("Add") == std::string::npos) continue;
    ASSERT_EQ(calls[i].next, want) << "call " << i;
    want += 10;
    ++seen;
  }
  EXPECT_EQ(seen, adds);
}

// One subscription stops returning while writers go on submitting: until
// it counts as stuck the queue takes everything; from then on a full queue
// refuses, with one warning that names it, and once it returns a second
// gives the count refused. The end applies what was taken, in order.
TEST(Keeper, AStuckSubscriptionStopsTheQueueAtItsLimitAndTheWarningsSayWhatWasRefused) {
  RecordedLogs logged;
  auto k = NewKeeper<Counter>(Apply, std::chrono::milliseconds(200));
  Recorder rec;
  stuckSubscription stuck{base::MakeChan<base::Unit>(), base::MakeChan<base::Unit>(1)};
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  ASSERT_TRUE(k->Subscribe(stuck));
  Running r = Start(k);
  ASSERT_TRUE(k->Submit(Add{1}));
  ASSERT_TRUE(stuck.held.Recv());

  // Past the limit, a little at a time, until the stall counts as stuck.
  size_t taken = 0, refused = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (refused == 0 && std::chrono::steady_clock::now() < give_up) {
    if (!k->Submit(Add{10})) {
      ++refused;
    } else if (++taken > kQueueLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(refused, 1u) << "never refused behind a stuck subscription";
  EXPECT_GT(taken, kQueueLimit) << "the queue refused before the subscription was stuck";
  // Stuck: nothing more gets in, however much comes.
  for (size_t i = 0; i < kQueueLimit; ++i) refused += k->Submit(Add{10}) ? 0 : 1;
  EXPECT_EQ(refused, kQueueLimit + 1);
  auto warnings = logged.Warnings();
  ASSERT_EQ(warnings.size(), 1u) << "one warning for the stall";
  auto who = logs::Find(warnings[0], "subscription");
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->str(), "agent::keeper::(anonymous namespace)::stuckSubscription");

  // The end comes while it is stuck; then it returns.
  r.cancel();
  stuck.gate.Close().Ignore();
  r.run.Wait();
  (void)k->Done().Recv();
  ExpectAddsInOrder(rec.Calls(), 3, taken, 11);
  warnings = logged.Warnings();
  ASSERT_EQ(warnings.size(), 2u);
  auto count = logs::Find(warnings[1], "refused");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->int64(), static_cast<int64_t>(refused));
  EXPECT_EQ(logs::Find(warnings[1], "subscription")->str(), who->str());
}

// The healthy case beside it: a subscription that pauses and returns while
// writers on several tasks submit far more than the limit, faster than the
// dispatcher takes them. Nothing is refused, each writer's actions keep
// their order, and nothing is logged.
TEST(Keeper, APausedSubscriptionDropsNothingOfABurstAndKeepsEachWritersOrder) {
  RecordedLogs logged;
  auto k = NewKeeper<Counter>(Apply);
  Recorder rec;
  std::mutex mu;
  std::map<int, std::vector<int>> seen;  // writer: its actions, as published
  rec.hook_ = [&](const Action& a) {
    if (auto* t = a.As<Tagged>()) {
      std::lock_guard lk(mu);
      seen[t->writer].push_back(t->i);
    }
  };
  stuckSubscription paused{base::MakeChan<base::Unit>(), base::MakeChan<base::Unit>(1)};
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  ASSERT_TRUE(k->Subscribe(paused));
  Running r = Start(k);
  ASSERT_TRUE(k->Submit(Add{1}));
  ASSERT_TRUE(paused.held.Recv());

  constexpr int kWriters = 4, kEach = static_cast<int>(kQueueLimit);
  std::atomic<int> refused{0};
  base::WaitGroup wg;
  for (int w = 1; w <= kWriters; ++w)
    wg.Go([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (!k->Submit(Tagged{w, i})) ++refused;
    });
  wg.Wait();
  paused.gate.Close().Ignore();
  ASSERT_TRUE(rec.WaitCallsWithin(3 + kWriters * kEach, std::chrono::seconds(60)));
  Stop(r);
  EXPECT_EQ(refused.load(), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters));
  for (auto& [w, got] : seen) {
    ASSERT_EQ(got.size(), static_cast<size_t>(kEach)) << "writer " << w;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[i], i) << "writer " << w;
  }
  EXPECT_TRUE(logged.Warnings().empty());
}

// Reacting to an update by submitting, on the dispatcher itself.
TEST(Keeper, ASubscriptionMaySubmitToItsOwnKeeper) {
  auto k = NewKeeper<Counter>(Apply);
  std::weak_ptr<Keeper<Counter>> weak = k;
  Recorder rec;
  rec.hook_ = [weak](const Action& a) {
    auto* add = a.As<Add>();
    auto k = weak.lock();
    if (!add || add->n != 1 || !k) return;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(k->Submit(Add{100}));
  };
  ASSERT_TRUE(k->Subscribe(rec.Sub()));
  Running r = Start(k);
  ASSERT_TRUE(k->Submit(Add{1}));
  ASSERT_TRUE(rec.WaitCallsWithin(7, std::chrono::seconds(20))) << "the dispatcher waited for itself";
  Stop(r);
  EXPECT_EQ(rec.Calls()[6].next, 401);
}

TEST(Keeper, AKeeperDroppedWithoutRunEndsItsSubscriptions) {
  Recorder rec;
  base::Chan<base::Unit> done;
  {
    auto k = NewKeeper<Counter>(Apply);
    ASSERT_TRUE(k->Subscribe(rec.Sub()));
    done = k->Done();
  }
  (void)done.Recv();
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].action, "<nil>");
  EXPECT_EQ(calls[1].prev, std::nullopt);
}

TEST(Action, TypeTestsAndNames) {
  Action a(Add{2});
  ASSERT_NE(a.As<Add>(), nullptr);
  EXPECT_EQ(a.As<Add>()->n, 2);
  EXPECT_EQ(a.As<Ignored>(), nullptr);
  EXPECT_FALSE(Action());
  EXPECT_EQ(Action().TypeName(), "<nil>");
  EXPECT_EQ(InitAction().TypeName(), "keeper::Init");
  EXPECT_TRUE(InitAction().Is<Init>());
  EXPECT_EQ(Action(Named{"x"}).Text(), std::optional<std::string>("named x"));
  // Subscriptions in logs: a lambda by the function that made it.
  Recorder rec;
  EXPECT_EQ(CallableName(rec.Sub().target_type()),
            "agent::keeper::(anonymous namespace)::Recorder::Sub(...)::{lambda(...)#1}");
  EXPECT_EQ(a.Text(), std::nullopt);
}

TEST(Logged, LogsTheActionAndTheStateChange) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  auto t = Logged<Counter>(logs::Slog(rec), Apply);
  auto s = std::make_shared<const Counter>(Counter{base::Background(), 1});
  auto next = t(s, Action(Named{"n"}));
  EXPECT_EQ(next, s);
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Dispatching an action");
  std::string type = logs::Find(records[0], "type")->str();
  EXPECT_NE(type.find("Named"), std::string::npos);
  EXPECT_EQ(logs::Find(records[0], "action"), logs::Value("named n"));
  EXPECT_EQ(records[1].message, "State change [" + TypeName(typeid(Counter)) + "]--(" + type + ")->[" +
                                    TypeName(typeid(Counter)) + "]");
  EXPECT_TRUE(records[1].attrs.empty());

  rec->Clear();
  (void)t(s, Action(Add{1}));
  EXPECT_FALSE(logs::Find(rec->Records()[0], "action").has_value());
}

}  // namespace
}  // namespace agent::keeper
