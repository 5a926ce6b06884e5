/*
 * Checks the logging middleware, the runtime log adapter, the transition log and the request
 * stash, mostly by running real actors. Log lines go to a recording handler and are compared as
 * ordered "key=value" lists, so both the content and the order of attributes are pinned. Since
 * actors run apart from the test, each test first waits for a reply or a channel signal proving
 * that the messages in question were handled, and only then reads the records. The transition test
 * needs no actor and calls the behaviour directly.
 */
#include "agent/pkg/lease/manage/logged.h"
#include "testing/support/recv.h"

#include <gtest/gtest.h>

#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/recording_handler.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

// An upper bound for replies and for the stop, not a delay: a passing test goes on as soon as the
// answer is there.
constexpr base::Duration kWait = 20s;

struct Tagged {
  static constexpr std::string_view kMessageName = "test::Tagged";
  std::string tag;
};
struct Answer {
  static constexpr std::string_view kMessageName = "test::Answer";
  std::string tag;
};
struct Go {
  static constexpr std::string_view kMessageName = "test::Go";
};
struct Plain {
  static constexpr std::string_view kMessageName = "test::Plain";
  std::string secret;  // no text form: never printed
};

using testing::support::RecvWithin;

// Each attribute as "key=value", in order.
std::vector<std::string> Attrs(const logs::Record& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attrs) out.push_back(a.key + "=" + a.value.Text());
  return out;
}

// A stand-in for the cloud lease actor: a logged behaviour that starts in
// "idle"; "flip" moves it to "busy".
struct TitledActor : actor::Actor, loggedBehavior {
  explicit TitledActor(logs::Slog l, base::Chan<base::Unit> handled) : loggedBehavior(l), handled(handled) {}
  void Receive(actor::Context& ctx) override {
    // The transition comes before the dispatch below, so Started itself already reaches Handle.
    // The middleware has run by then and saw the title "empty".
    if (ctx.Message().Is<actor::Started>()) Transition([this](actor::Context& c) { Handle(c); }, "idle");
    loggedBehavior::Receive(ctx);
  }
  void Handle(actor::Context& ctx) {
    if (ctx.Message().Is<HandlerRequest>()) ctx.Respond(Answer{String()});
    handled.TrySend(base::Unit{});
  }
  base::Chan<base::Unit> handled;
};

class LoggedMiddleware : public ::testing::Test {
 protected:
  std::shared_ptr<logs::RecordingHandler> rec = std::make_shared<logs::RecordingHandler>();
  logs::Slog log{rec};
  // Declared last and so destroyed first: the producer of the titled actor reads log through the
  // fixture, which must still be there while actors run.
  actor::System sys;

  // The records of one message text for one actor.
  std::vector<logs::Record> Lines(std::string_view message, const actor::Ref& who) {
    std::vector<logs::Record> out;
    for (const auto& r : rec->Records()) {
      // Both actors write to the same recorder, so lines are told apart by their actor attribute.
      // Records without one, such as state transitions, are left out.
      auto a = logs::Find(r, "actor");
      if (r.message == message && a && a->Text() == who.Id()) out.push_back(r);
    }
    return out;
  }
};

// Sends messages of the activity, request and ordinary classes and compares the lines. The plain
// actor is no loggedBehavior, which shows that state is left out for it.
TEST_F(LoggedMiddleware, LevelsAndAttributesPerMessageClass) {
  auto handled = base::MakeChan<base::Unit>(100);
  actor::Ref plain = sys.SpawnPrefix(actor::Props::FromFunc([handled](actor::Context& ctx) {
                                       if (ctx.Message().Is<HandlerRequest>()) ctx.Respond(Answer{"plain"});
                                       handled.TrySend(base::Unit{});
                                     }).WithReceiverMiddleware(Logged(log)),
                                     "local-lease");
  actor::Ref titled = sys.SpawnPrefix(actor::Props::FromProducer([this, handled] {
                                        return std::make_unique<TitledActor>(log, handled);
                                      }).WithReceiverMiddleware(Logged(log)),
                                      "lease-0");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  for (const actor::Ref& a : {plain, titled}) {
    // The flags are diagnosis true and internal false; the log line lists them the other way
    // round, internal first.
    ASSERT_TRUE(sys.Request(a, HandlerRequest{ctx, true, false}, kWait).Wait().ok());
  }
  sys.Send(titled, PortActivityStarted{.id = 1, .port = 8080, .started = base::Time{}});
  sys.Send(titled, AllowIdle{});
  sys.Send(titled, RuntimeChanged{"local", "default", ""});
  // Despite its name this type is not in the middleware's activity list, so it is expected among
  // the debug lines below.
  sys.Send(titled, HttpActivityFinished{"abc"});
  sys.Send(titled, Plain{"token-123"});
  // The second argument becomes the message's type name, while the msg attribute comes from the
  // error's own text.
  sys.Send(titled, actor::Message::FromError(base::New("worker denied"), "lease::LeaseDeniedError"));
  // The mailbox is in order: once this is answered, the rest has been handled.
  ASSERT_TRUE(sys.Request(titled, HandlerRequest{ctx, true, false}, kWait).Wait().ok());

  // Handler requests: trace, the flags, state only for the titled actor.
  auto p = Lines("Handler requested", plain);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].level, logs::Level::Trace);
  EXPECT_EQ(Attrs(p[0]), (std::vector<std::string>{"actor=" + plain.Id(), "internal=false", "diagnosis=true"}));
  auto t = Lines("Handler requested", titled);
  // Two, because the request that closes the sending phase is logged as well.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(Attrs(t[0]),
            (std::vector<std::string>{"actor=" + titled.Id(), "internal=false", "diagnosis=true", "state=idle"}));

  auto activity = Lines("Received activity message", titled);
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0].level, logs::Level::Trace);
  EXPECT_EQ(Attrs(activity[0]),
            (std::vector<std::string>{"actor=" + titled.Id(), "type=manage::PortActivityStarted", "state=idle",
                                      "msg={id:1, 8080, started:0001-01-01T00:00:00Z}"}));
  EXPECT_EQ(logs::Find(activity[1], "type")->Text(), "manage::AllowIdle");

  auto other = Lines("Received message", titled);
  // RuntimeChanged, HttpActivityFinished, Plain and the error, in the order sent. The index of
  // each check below relies on that order.
  ASSERT_EQ(other.size(), 4u);
  for (const auto& r : other) EXPECT_EQ(r.level, logs::Level::Debug);
  EXPECT_EQ(Attrs(other[0]),
            (std::vector<std::string>{"actor=" + titled.Id(), "type=manage::RuntimeChanged", "state=idle",
                                      "msg={Type:local Name:default Host:}"}));
  EXPECT_EQ(logs::Find(other[1], "msg")->Text(), "{id:abc}");
  EXPECT_EQ(logs::Find(other[2], "msg")->Text(), "test::Plain") << "fields without a text form stay unprinted";
  EXPECT_EQ(logs::Find(other[3], "type")->Text(), "lease::LeaseDeniedError");
  EXPECT_EQ(logs::Find(other[3], "msg")->Text(), "worker denied");
  cancel();
}

// Follows a parent through start, the end of its child and its own stop. Only Terminated carries
// the who and why attributes.
TEST_F(LoggedMiddleware, SystemMessagesAndTheTerminationNotice) {
  auto child_ref = base::MakeChan<actor::Ref>(1);
  auto ended = base::MakeChan<base::Unit>(1);
  actor::Ref parent = sys.SpawnPrefix(actor::Props::FromFunc([child_ref, ended](actor::Context& ctx) {
                                        if (ctx.Message().Is<actor::Started>()) {
                                          // The channel has room for one reference, so this send
                                          // does not hold up the parent's turn.
                                          child_ref.Send(ctx.SpawnPrefix(actor::Props::FromFunc([](actor::Context&) {}),
                                                                         "extend"))
                                              .Ignore();
                                        }
                                        if (ctx.Message().Is<Go>()) ctx.Stop(ctx.Children().front());
                                        if (ctx.Message().Is<actor::Terminated>()) ended.TrySend(base::Unit{});
                                      }).WithReceiverMiddleware(Logged(log)),
                                      "leases");
  auto child = RecvWithin(child_ref);
  ASSERT_TRUE(child);
  sys.Send(parent, Go{});
  // Signalled from the parent's handler, which runs after the middleware, so the Terminated line
  // is already recorded here.
  ASSERT_TRUE(RecvWithin(ended));
  auto lines = Lines("Received system message", parent);
  // Started and Terminated only: Go is an ordinary message and gets a "Received message" line
  // instead.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, logs::Level::Trace);
  EXPECT_EQ(Attrs(lines[0]), (std::vector<std::string>{"type=actor::Started", "actor=" + parent.Id()}));
  EXPECT_EQ(Attrs(lines[1]), (std::vector<std::string>{"type=actor::Terminated", "actor=" + parent.Id(),
                                                       "who=" + child->Id(), "why=Stopped"}));
  ASSERT_FALSE(sys.PoisonWait(parent, kWait));
  auto after = Lines("Received system message", parent);
  std::vector<std::string> types;
  for (const auto& r : after) types.push_back(logs::Find(r, "type")->Text());
  // The pill passes through the middleware like any other message, so it is recorded ahead of the
  // two stop notices.
  EXPECT_EQ(types, (std::vector<std::string>{"actor::Started", "actor::Terminated", "actor::PoisonPill",
                                             "actor::Stopping", "actor::Stopped"}));
}

TEST(RuntimeLog, TheRuntimesOwnLinesReachTheLogger) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  auto restarted = base::MakeChan<base::Unit>(4);
  {
    actor::System sys({.log = RuntimeLog(logs::Slog(rec).With("component", "lease-system"))});
    actor::Ref a = sys.SpawnPrefix(actor::Props::FromFunc([restarted](actor::Context& ctx) {
                                     if (ctx.Message().Is<Go>()) ctx.Fail(base::New("broken"));
                                     if (ctx.Message().Is<actor::Restarting>()) restarted.TrySend(base::Unit{});
                                   }),
                                   "lease-0");
    sys.Send(a, Go{});
    // Restarting arrives only once the failure has been dealt with. The scope then ends the
    // system, so the records are read when no actor is running.
    ASSERT_TRUE(RecvWithin(restarted));
  }
  std::vector<logs::Record> lines;
  for (const auto& r : rec->Records()) {
    // The runtime may write other lines too; just the failure line is of interest.
    if (r.message == "Actor failed") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logs::Level::Warn);
  EXPECT_EQ(logs::Find(lines[0], "component")->Text(), "lease-system");
  EXPECT_EQ(logs::Find(lines[0], "reason")->Text(), "broken");
}

TEST(LoggedBehavior, TransitionsAreLoggedFromEmpty) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  loggedBehavior b = newLoggedBehavior(logs::Slog(rec).With("index", 0));
  EXPECT_EQ(b.String(), "empty");
  b.Transition([](actor::Context&) {}, "idle");
  b.Transition([](actor::Context&) {}, "discovery");
  // Moving to the state already held is still logged, so the four calls in this test give four
  // records.
  b.Transition([](actor::Context&) {}, "discovery");
  struct Holder {
    void obtaining(actor::Context&) {}
  } h;
  // The macro builds "manage::Holder::obtaining" from its arguments. It has no slash, so Become
  // logs it unshortened.
  b.Become(MANAGE_RECEIVE(&h, Holder, obtaining));
  EXPECT_EQ(b.String(), "manage::Holder::obtaining");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"empty", "idle"}, {"idle", "discovery"}, {"discovery", "discovery"}, {"discovery", "manage::Holder::obtaining"}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].message, "State transition");
    EXPECT_EQ(records[i].level, logs::Level::Debug);
    // The index comes first because it was attached to the logger before loggedBehavior added its
    // component.
    EXPECT_EQ(Attrs(records[i]), (std::vector<std::string>{"index=0", "component=transitions",
                                                          "from=" + want[i].first, "to=" + want[i].second}));
  }
  EXPECT_EQ(receiveName("example.org/agent/pkg/lease/manage.LeaseActor.idle"), "manage.LeaseActor.idle");
}

// Holds Tagged requests until Go, then replays them and answers each with
// its own tag; records the order it handled them in.
struct Holding : actor::Actor, canStash {
  Holding(base::Chan<std::string> order, base::Chan<base::Unit> gate) : order(order), gate(gate) {}
  void Receive(actor::Context& ctx) override {
    if (auto* t = ctx.Message().As<Tagged>()) {
      if (!open) {
        // The sender belongs to the message being handled now, so it has to be saved along with
        // it; at Go, ctx.Sender() would be someone else.
        stash(ctx.Sender(), ctx.Message());
        order.Send("held " + t->tag).Ignore();
        return;
      }
      order.Send("answered " + t->tag).Ignore();
      ctx.Respond(Answer{t->tag});
    } else if (ctx.Message().Is<Go>()) {
      (void)gate.Recv();  // the test queues one more message meanwhile
      // The replayed requests are handled in later turns and must find this set, or they would be
      // stashed again.
      open = true;
      unstash(ctx);
      // Arrives before any "answered" line, which shows that unstash only queues the requests and
      // does not handle them within this turn.
      order.Send("unstashed").Ignore();
    }
  }
  bool open = false;
  base::Chan<std::string> order;
  base::Chan<base::Unit> gate;
};

TEST(CanStash, ReplaysInOrderEachAnswerToItsOwnSender) {
  actor::System sys;
  auto order = base::MakeChan<std::string>(100);
  // Nothing is ever sent here. Go's turn blocks on the receive until the test closes the channel.
  auto gate = base::MakeChan<base::Unit>();
  actor::Ref a = sys.Spawn(actor::Props::FromProducer([order, gate] { return std::make_unique<Holding>(order, gate); }));
  std::vector<actor::Future> senders;
  for (std::string tag : {"a", "b", "c"}) {
    senders.push_back(sys.Request(a, Tagged{tag}, kWait));
    // Waiting for each "held" line fixes the stash order as a, b, c and ensures that all three are
    // held before Go.
    EXPECT_EQ(RecvWithin(order), "held " + tag);
  }
  sys.Send(a, Go{});
  actor::Future late = sys.Request(a, Tagged{"late"}, kWait);  // waits in the mailbox during Go
  gate.Close().Ignore();
  // While Go's turn is blocked the mailbox contains only late. Unstash appends a, b and c behind
  // it, so late is answered first although it was asked last.
  std::vector<std::string> want = {"unstashed", "answered late", "answered a", "answered b", "answered c"};
  for (const auto& w : want) EXPECT_EQ(RecvWithin(order), w);
  const char* tags[] = {"a", "b", "c"};
  for (size_t i = 0; i < senders.size(); ++i) {
    auto r = senders[i].Wait();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Each future gets its own tag back, so a replay keeps the original asker and does not answer
    // to the actor itself.
    EXPECT_EQ(r->As<Answer>()->tag, tags[i]);
  }
  auto r = late.Wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->As<Answer>()->tag, "late");
}

TEST(CanStash, EmptyUnstashSendsNothing) {
  actor::System sys;
  auto seen = base::MakeChan<std::string>(100);
  // The stash is reached through a pointer because the lambda's own captures are const, while
  // unstash changes the queue.
  actor::Ref a = sys.Spawn(actor::Props::FromFunc([seen, s = std::make_shared<canStash>()](actor::Context& ctx) {
    seen.Send(std::string(ctx.Message().Name())).Ignore();
    if (ctx.Message().Is<Go>()) s->unstash(ctx);
  }));
  EXPECT_EQ(RecvWithin(seen), "actor::Started");
  sys.Send(a, Go{});
  sys.Send(a, Tagged{"next"});
  EXPECT_EQ(RecvWithin(seen), "test::Go");
  EXPECT_EQ(RecvWithin(seen), "test::Tagged");
  // Any stray replay would show up as one more name. This wait is expected to run its full 200 ms,
  // hence the short limit.
  EXPECT_FALSE(RecvWithin(seen, 200ms));
}

}  // namespace
}  // namespace agent::lease::manage
