#include "agent/pkg/lease/manage/router.h"
#include "testing/support/recv.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/logged.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/recording_handler.h"
#include "testing/httptest/recorder.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

// An upper limit for waits that normally end much sooner.
constexpr base::Duration kWait = 20s;

// What a stand-in slot answers: its slot number.
struct SlotAnswer {
  static constexpr std::string_view kMessageName = "test::SlotAnswer";
  int slot = 0;
  bool interrupt = false;
};
// Receive has no branch for this type, so it ends in the router's warning, which logs
// kMessageName.
struct Unknown {
  static constexpr std::string_view kMessageName = "test::Unknown";
};

using testing::support::RecvWithin;

// A lease actor stand-in: answers requests and interrupts with its slot.
struct FakeSlot : actor::Actor {
  FakeSlot(int s, base::Chan<std::pair<int, actor::Ref>> started) : slot(s), started(started) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    // Gives the test a reference to the slot itself, which the router does not hand out.
    if (m.Is<actor::Started>()) started.TrySend({slot, ctx.Self()});
    if (m.Is<HandlerRequest>()) ctx.Respond(SlotAnswer{slot, false});
    if (m.Is<InterruptRequest>()) ctx.Respond(SlotAnswer{slot, true});
  }
  int slot;
  base::Chan<std::pair<int, actor::Ref>> started;
};

// Collects the answers sent to it.
struct Collector : actor::Actor {
  explicit Collector(base::Chan<actor::Message> got) : got(got) {}
  void Receive(actor::Context& ctx) override {
    // Lifecycle messages are left out, so that each item in got is an answer.
    if (!ctx.Message().IsSystem()) got.TrySend(ctx.Message());
  }
  base::Chan<actor::Message> got;
};

class RouterTest : public ::testing::Test {
 protected:
  // The slots' producers hold the started channel: the references to the
  // slots left in it would keep their cells for ever.
  void TearDown() override {
    std::optional<std::pair<int, actor::Ref>> left;
    // Stops when the channel is empty or yields no value.
    while (started.TryRecv(&left) && left) {
    }
  }
  actor::Ref Start(int n) {
    // A local copy lets the lambda capture the channel rather than the fixture.
    auto started = this->started;
    auto props = [started](int i) {
      return actor::Props::FromProducer([i, started] { return std::make_unique<FakeSlot>(i, started); });
    };
    auto l = logs::Slog(log);
    return sys.SpawnPrefix(
        actor::Props::FromProducer([n, props, l] { return newRouterActor(n, props, l); }).WithReceiverMiddleware(
            Logged(l)),
        "leases");
  }
  // The slot that answers a request with this context.
  int Route(const actor::Ref& router, base::Context ctx) {
    // Failures come back as numbers no slot can have: -100 when the request failed or timed out,
    // -200 when the reply was of another type. A failed EXPECT_EQ then shows which it was.
    auto got = sys.Request(router, HandlerRequest{ctx, false, false}, kWait).Wait();
    if (!got) return -100;
    auto* a = got->As<SlotAnswer>();
    return a ? a->slot : -200;
  }
  static base::Context Hash(const std::string& h) { return lease::RequestHashContext(base::Background(), h); }
  static base::Context Direct(int64_t slot) { return lease::DirectRouteContext(base::Background(), slot); }

  // Members are destroyed in reverse order, so sys goes before the mutex, condition variable and
  // list that its log callback uses.
  std::mutex mu;  // guards dropped
  std::condition_variable cv;
  std::vector<std::string> dropped;
  actor::System sys{{.log = [this](actor::LogLevel, std::string_view msg, const std::vector<actor::LogField>& f) {
    // Matches the actor system's log text exactly; with other wording dropped stays empty and the
    // interrupt test times out.
    if (msg != "Message dropped: actor stopped") return;
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& x : f)
      if (x.key == "actor") dropped.push_back(x.value);
    cv.notify_all();
  }}};
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
  base::Chan<std::pair<int, actor::Ref>> started = base::MakeChan<std::pair<int, actor::Ref>>(64);
};

TEST_F(RouterTest, SessionHashesStickAndNewOnesTakeTheSlotsInTurn) {
  struct Case {
    std::string name;
    int slots;
    std::vector<base::Context> requests;
    std::vector<int> want;
  };
  // In the third case Direct(1) leaves nextIndex at 0, so x gets slot 0 and y gets slot 1. In the
  // last, the bare context counts as one more hash: it takes slot 0, "a" takes 1, and the bare
  // context finds 0 again.
  std::vector<Case> cases = {
      {"one slot takes every hash", 1, {Hash("a"), Hash("b"), Hash("a")}, {0, 0, 0}},
      {"a, b, c, a over three slots", 3, {Hash("a"), Hash("b"), Hash("c"), Hash("a")}, {0, 1, 2, 0}},
      {"a direct slot does not move the rotation", 3, {Direct(1), Hash("x"), Direct(1), Hash("y")}, {1, 0, 1, 1}},
      {"no hash and no slot is the empty hash", 2, {base::Background(), Hash("a"), base::Background()}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor::Ref router = Start(c.slots);
    for (size_t i = 0; i < c.requests.size(); ++i) EXPECT_EQ(Route(router, c.requests[i]), c.want[i]) << i;
    ASSERT_FALSE(sys.StopWait(router, kWait));
  }
}

// Assignments live in the router instance: "c" had slot 2 in the first router and gets 0 as the
// first hash of the second.
TEST_F(RouterTest, ANewRouterAssignsHashesAfresh) {
  actor::Ref first = Start(3);
  EXPECT_EQ(Route(first, Hash("a")), 0);
  EXPECT_EQ(Route(first, Hash("b")), 1);
  EXPECT_EQ(Route(first, Hash("c")), 2);
  ASSERT_FALSE(sys.StopWait(first, kWait));
  actor::Ref second = Start(3);
  EXPECT_EQ(Route(second, Hash("c")), 0);
}

TEST_F(RouterTest, ADirectSlotOutsideTheRangeIsRefusedAndTheRouterGoesOn) {
  actor::Ref router = Start(2);
  // With two slots, 2 is the first number past the end and -1 the first below the start.
  for (int64_t slot : {int64_t{2}, int64_t{-1}}) {
    auto got = sys.Request(router, HandlerRequest{Direct(slot), false, false}, kWait).Wait();
    ASSERT_TRUE(got) << got.error().Message();
    auto* reply = got->As<HandlerReply>();
    ASSERT_TRUE(reply && reply->handler);
    testing::httptest::ResponseRecorder rec;
    auto req = base::http::NewRequest(base::Background(), "GET", "http://agent/_ping");
    ASSERT_TRUE(req);
    reply->handler->ServeHTTP(rec, **req);
    EXPECT_EQ(rec.status(), 410);
    EXPECT_EQ(rec.body(), "This context is inactive");
  }
  EXPECT_EQ(Route(router, Direct(1)), 1);
  // The refused requests and the direct one took no turn in the rotation, so the first hash still
  // gets slot 0.
  EXPECT_EQ(Route(router, Hash("a")), 0);
}

TEST_F(RouterTest, TheHashTableKeepsTheMostRecentlyUsedHashes) {
  // No Started arrives, so the null props is not called and the rotation runs over capacity_, here
  // 2.
  routerActor r(2, nullptr, logs::Slog());
  EXPECT_EQ(r.indexForHash("first"), 0);
  int kept = r.indexForHash("kept");
  EXPECT_EQ(kept, 1);
  // Together with "first" and "kept" this makes 4098 hashes, two over the limit: h4094 is the
  // 4097th and pushes out "first", h4095 pushes out h0. "kept" survives because it is moved to the
  // front every 100 rounds.
  for (size_t i = 0; i < kMaxAssignedHashes; ++i) {
    r.indexForHash("h" + std::to_string(i));
    if (i % 100 == 0) {
      EXPECT_EQ(r.indexForHash("kept"), kept);  // used again and again
    }
  }
  EXPECT_EQ(r.indexForHash("kept"), kept);
  // "first" dropped out: it takes the next slot in turn as a new hash would.
  int next = r.nextIndex;
  EXPECT_EQ(r.indexForHash("first"), next);
}

TEST_F(RouterTest, AnInterruptReachesEverySlotInOrderWithItsSender) {
  actor::Ref router = Start(3);
  std::vector<actor::Ref> slots(3);
  for (int i = 0; i < 3; ++i) {
    auto s = RecvWithin(started);
    ASSERT_TRUE(s);
    // Slots start independently, so each reference is filed by its slot number and not by arrival.
    slots[s->first] = s->second;
  }
  auto got = base::MakeChan<actor::Message>(16);
  actor::Ref collector =
      sys.Spawn(actor::Props::FromProducer([got] { return std::make_unique<Collector>(got); }));

  // Every live slot answers the interrupt to the sender the router was given.
  sys.RequestWithCustomSender(router, InterruptRequest{}, collector);
  // Three answers that fill a set of three mean that each slot answered once.
  std::set<int> answered;
  for (int i = 0; i < 3; ++i) {
    auto m = RecvWithin(got);
    ASSERT_TRUE(m);
    auto* a = m->As<SlotAnswer>();
    ASSERT_TRUE(a && a->interrupt);
    answered.insert(a->slot);
  }
  EXPECT_EQ(answered, (std::set<int>{0, 1, 2}));

  // The order of the sends: with the slots gone, each delivery is dropped
  // (and logged) on the router's own turn, one after the other.
  for (const auto& s : slots) ASSERT_FALSE(sys.StopWait(s, kWait));
  // The router keeps the references of stopped slots in routes, so it still sends to each of them.
  sys.Send(router, InterruptRequest{});
  std::vector<std::string> ids;
  {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate also covers drops logged before the wait began. On a time-out the size check
    // below fails instead of the test hanging.
    cv.wait_for(lk, kWait, [&] { return dropped.size() >= 3; });
    // Copied under the lock, since the log callback may still append from another thread.
    ids = dropped;
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], slots[0].Id());
  EXPECT_EQ(ids[1], slots[1].Id());
  EXPECT_EQ(ids[2], slots[2].Id());
}

// Sends its message to the router it spawned; collects what comes up.
struct Relay {
  static constexpr std::string_view kMessageName = "test::Relay";
  actor::Message msg;
};
// The router passes failures on only when ctx.Parent() is set, so this test spawns it from an
// actor.
struct RouterParent : actor::Actor {
  RouterParent(actor::Props p, base::Chan<actor::Message> c) : props(std::move(p)), got(c) {}
  void Receive(actor::Context& ctx) override {
    const auto& m = ctx.Message();
    if (m.Is<actor::Started>()) {
      router = ctx.SpawnPrefix(props, "leases");
      return;
    }
    if (auto* r = m.As<Relay>()) {
      ctx.Send(router, r->msg);
      return;
    }
    if (!m.IsSystem()) got.TrySend(m);
  }
  actor::Props props;
  base::Chan<actor::Message> got;
  actor::Ref router;
};

TEST_F(RouterTest, PermanentFailuresGoUpAndUnknownMessagesAreLogged) {
  auto got = base::MakeChan<actor::Message>(16);
  auto l = logs::Slog(log);
  auto started = this->started;
  // Hides the function routerProps within this test; the router here comes from newRouterActor and
  // has no failure map.
  auto routerProps = actor::Props::FromProducer([l, started] {
    return newRouterActor(
        1,
        [started](int i) {
          return actor::Props::FromProducer([i, started] { return std::make_unique<FakeSlot>(i, started); });
        },
        l);
  });
  actor::Ref parent =
      sys.Spawn(actor::Props::FromProducer([routerProps, got] { return std::make_unique<RouterParent>(routerProps, got); }));

  base::Error permanent = base::Make<lease::PermanentLeaseObtainError>(base::New("client too old"));
  base::Error denied = base::Make<lease::LeaseDeniedError>("Service disabled", "DISABLED");
  // Unknown stands before the denied error on purpose: messages keep their order through parent
  // and router, so once the denied error has come up, the warning for Unknown is already logged
  // and the records can be read without waiting.
  std::vector<actor::Message> up = {
      DiscoveryFailed(base::New("no zones available")),
      actor::Message::FromError(permanent, "lease::PermanentLeaseObtainError"),
      actor::Message(Unknown{}),
      actor::Message::FromError(denied, "lease::LeaseDeniedError"),
  };
  for (const auto& m : up) sys.Send(parent, Relay{m});

  auto first = RecvWithin(got);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Is<DiscoveryFailed>());
  auto second = RecvWithin(got);
  ASSERT_TRUE(second);
  EXPECT_TRUE(base::Is(second->AsError(), permanent));
  // The third message up is the fourth one sent, which shows that Unknown was not passed to the
  // parent.
  auto third = RecvWithin(got);
  ASSERT_TRUE(third);
  EXPECT_TRUE(base::Is(third->AsError(), denied));

  size_t warned = 0;
  for (const auto& r : log->Records()) {
    if (r.message != "Router does not support this message type") continue;
    ++warned;
    auto type = logs::Find(r, "type");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->Text(), "test::Unknown");
    EXPECT_EQ(logs::Find(r, "component")->Text(), "routing");
  }
  // Exactly one warning: the three forwarded failures must not be logged as unsupported as well.
  EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace agent::lease::manage
