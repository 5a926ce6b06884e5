/*
 * Runs real actor systems with small actors and checks what they answer, in what order, and how
 * they end. Test actors report through channels or through request replies, and the test body
 * waits for those reports with a time limit, so steps are ordered by messages and seldom by
 * sleeping. Where a race matters, an actor is held inside Receive on a channel while the test
 * queues more messages, and is then let go. Negative checks wait a short real time for a report
 * that must not come. State shared with actors is mostly captured by value through channels or
 * shared pointers, because actors run on other tasks than the test.
 */
#include "actor/actor.h"
#include "testing/support/recv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"

namespace actor {
namespace {

using namespace std::chrono_literals;

// The text is a payload to echo in most tests; in the Behavior test it is also the command
// ("push", "pop", "become") that changes the stack.
struct Ping {
  static constexpr std::string_view kMessageName = "test::Ping";
  std::string text;
};
struct Pong {
  static constexpr std::string_view kMessageName = "test::Pong";
  std::string text;
};
// Ask the holder to answer what it holds.
struct Release {
  static constexpr std::string_view kMessageName = "test::Release";
  std::string text;
};

// Carries a sender's index and its running number, so that a receiver can check order per sender.
// The Holder actor ignores both values and takes the message as its cue to throw.
struct Num {
  static constexpr std::string_view kMessageName = "test::Num";
  int sender, n;
};
// A message that is also an error node. Unwrap exposes err, which lets base::IsKind find the kind
// of the inner error through this node.
struct Failure : base::ErrorNode {
  static constexpr std::string_view kMessageName = "test::Failure";
  explicit Failure(base::Error e) : err(std::move(e)) {}
  std::string Text() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  base::Error err;
};

// Generous bounds: the suite runs beside many others.
constexpr base::Duration kWait = 20s;

using testing::support::RecvWithin;

// Reports every message it receives as "<type>" (and who for Terminated).
Props Recording(base::Chan<std::string> seen, std::function<void(Context&)> extra = nullptr) {
  // The line goes out before extra runs. Tests depend on that order: an extra that blocks has
  // already reported its message, so the test can wait for the line and know the actor has begun
  // handling it.
  return Props::FromFunc([seen, extra](Context& ctx) {
    std::string line(ctx.Message().Name());
    // A Terminated from a child gives a line such as "actor::Terminated leases$1/lease-0$2
    // Stopped"; other messages give the bare name.
    if (auto* t = ctx.Message().As<Terminated>()) line += " " + t->who.Id() + " " + std::string(ReasonName(t->why));
    seen.Send(line).Ignore();
    if (extra) extra(ctx);
  });
}

TEST(ActorRequest, ReplyReachesTheRequester) {
  System sys;
  Ref echo = sys.SpawnPrefix(Props::FromFunc([](Context& ctx) {
                               // As gives null for other types, so the Started and stop notices
                               // pass through here without an answer.
                               if (auto* p = ctx.Message().As<Ping>()) ctx.Respond(Pong{"re: " + p->text});
                             }),
                             "echo");
  // rfind with position 0 tests for a prefix. The sequence number after "$" is left open, since
  // the tests do not fix its value.
  EXPECT_EQ(echo.Id().rfind("echo$", 0), 0u) << echo.Id();
  auto reply = sys.Request(echo, Ping{"a"}, kWait).Wait();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_TRUE(reply->Is<Pong>());
  EXPECT_EQ(reply->As<Pong>()->text, "re: a");
}

TEST(ActorRequest, TimeOutIsRecognisableAndTheLateReplyReachesNobody) {
  auto dropped = base::MakeChan<std::string>(10);
  // Each log line arrives here on whichever task wrote it, so the hook passes the text through a
  // channel. For this message the second field must be the dropped reply's type name; at() throws
  // if there are fewer fields.
  System sys({.log = [dropped](LogLevel, std::string_view msg, const std::vector<LogField>& fields) {
    if (msg == "Late reply dropped") dropped.Send(fields.at(1).value).Ignore();
  }});
  // Holds the first request's sender and answers it only when told, after
  // that request has timed out; answers later requests at once.
  Ref holder = sys.SpawnPrefix(Props::FromFunc([held = std::make_shared<Ref>()](Context& ctx) {
                                 // The captured shared pointer lets the lambda keep a Ref between
                                 // messages, as the lambda itself is const when called. An empty
                                 // Ref means that no request is held yet.
                                 if (ctx.Message().Is<Ping>()) {
                                   if (!*held) {
                                     *held = ctx.Sender();
                                   } else {
                                     ctx.Respond(Pong{"second"});
                                   }
                                 } else if (auto* r = ctx.Message().As<Release>()) {
                                   // Sends to the held slot explicitly, because Respond would go
                                   // to the sender of the Release. The late Pong leaves before the
                                   // "released" answer, so once the test has that answer, the late
                                   // one has already been sent.
                                   ctx.Send(*held, Pong{r->text});
                                   ctx.Respond(Pong{"released"});
                                 }
                               }),
                               "holder");
  // The holder keeps this request unanswered, so the 50 ms must run out. The other requests in
  // this test use kWait, which is long enough for a slow machine.
  Future first = sys.Request(holder, Ping{"first"}, 50ms);
  auto res = first.Wait();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrTimeout()));
  EXPECT_TRUE(base::IsKind(res.error(), kTimeout));

  // The late answer goes to the first request's slot, which has ended.
  auto released = sys.Request(holder, Release{"late"}, kWait).Wait();
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->As<Pong>()->text, "released");
  EXPECT_EQ(RecvWithin(dropped), "test::Pong") << "the late reply is dropped at the ended slot";
  // Waits a second time on the same future, after the late Pong was dropped: the slot must still
  // give the time-out and not the Pong.
  auto again = first.Wait();
  EXPECT_TRUE(base::Is(again.error(), ErrTimeout())) << "a timed-out request stays timed out";

  auto second = sys.Request(holder, Ping{"second"}, kWait).Wait();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->As<Pong>()->text, "second");
}

// A request still queued when its actor stops (or sent to one that has
// ended, or forwarded there) ends at once with ErrStopped instead of
// waiting out its own time-out.
TEST(ActorRequest, ARequestTheActorNeverTakesEndsAtOnceWhenItStops) {
  System sys;
  // Room for one item lets the test release the actor without first making sure that it has
  // reached its receive.
  auto go = base::MakeChan<base::Unit>(1);
  auto busy = base::MakeChan<base::Unit>(1);
  Ref a = sys.SpawnPrefix(Props::FromFunc([go, busy](Context& ctx) {
                            if (ctx.Message().Is<Ping>()) {
                              (void)busy.TrySend(base::Unit{});
                              // The second branch limits the hold to kWait, so a test that fails
                              // before it sends on go does not leave this turn blocked for good.
                              base::Select(base::OnRecv(go), base::OnRecv(base::RealClock().After(kWait)));
                              ctx.Respond(Pong{"taken"});
                            }
                          }),
                          "a");
  Ref relay = sys.SpawnPrefix(Props::FromFunc([a](Context& ctx) {
                                if (ctx.Message().Is<Release>()) ctx.Forward(a);
                              }),
                              "relay");
  // Ten minutes is far beyond the 20 s context used for the waits below. A request that is not
  // ended by the stop therefore fails with the context's error and cannot be mistaken for
  // ErrStopped.
  constexpr base::Duration kLong = std::chrono::minutes(10);
  // The order makes the cases distinct: the first request is inside Receive once busy fires, the
  // second stays queued behind it, and the stop arrives while both are open. Releasing the actor
  // earlier could let it take the second request as well.
  Future taken = sys.Request(a, Ping{"first"}, kLong);
  ASSERT_TRUE(RecvWithin(busy));
  Future queued = sys.Request(a, Ping{"second"}, kLong);
  sys.Stop(a);
  go.Send(base::Unit{}).Ignore();

  // One 20 s deadline is shared by all the waits below, whichever future they are on.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto first = taken.Wait(ctx);
  // A stop does not interrupt the message being handled, so the request already taken still gets
  // its answer.
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->As<Pong>()->text, "taken");
  // The returned base::Error is true when it holds an error, so ASSERT_FALSE here means that the
  // actor ended in time. The same form is used throughout the tests.
  ASSERT_FALSE(sys.Wait(a, kWait));
  Future after = sys.Request(a, Ping{"late"}, kLong);
  // Forward keeps the original reply slot as sender, so it is this future that ends when the
  // message reaches the stopped actor.
  Future forwarded = sys.Request(relay, Release{"via relay"}, kLong);
  for (auto [name, f] : {std::pair{"queued", &queued}, {"sent after the end", &after}, {"forwarded", &forwarded}}) {
    auto got = f->Wait(ctx);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(base::Is(got.error(), ErrStopped())) << name << ": " << got.error().Message();
  }
}

TEST(ActorRequest, ContextEndEndsTheWait) {
  System sys;
  Ref silent = sys.Spawn(Props::FromFunc([](Context&) {}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Future f = sys.Request(silent, Ping{}, kWait);
  // Cancels from another task, which may run before or after Wait begins. The result must be
  // ErrCanceled in both cases, as the silent actor gives no reply.
  base::Go([cancel = cancel] { cancel(); });
  auto res = f.Wait(ctx);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled()));
}

TEST(ActorSend, ATaskReportsBackThroughTheRef) {
  System sys;
  auto seen = base::MakeChan<std::string>(10);
  Ref a = sys.Spawn(Props::FromFunc([seen](Context& ctx) {
    if (ctx.Message().Is<Started>()) {
      // The task takes a Ref by value and not ctx, since the context is bound to this turn and the
      // task may outlive it.
      base::Go([self = ctx.Self()] { self.Send(Pong{"from a task"}); });
    }
    if (auto* p = ctx.Message().As<Pong>()) seen.Send(p->text).Ignore();
  }));
  EXPECT_EQ(RecvWithin(seen), "from a task");
  a.Poison();
  EXPECT_FALSE(sys.Wait(a, kWait));
}

TEST(ActorSend, ForwardKeepsTheSenderAndCustomReplyToSkipsTheMiddle) {
  System sys;
  Ref echo = sys.SpawnPrefix(Props::FromFunc([](Context& ctx) {
                               if (ctx.Message().Is<Ping>()) ctx.Respond(Pong{"from echo"});
                             }),
                             "echo");
  // The forwarder passes pings on unchanged; releases become requests to
  // echo answered straight to the original requester.
  Ref fwd = sys.SpawnPrefix(Props::FromFunc([echo](Context& ctx) {
                              // Echo sees the original sender in both branches, so its Respond
                              // goes straight to the test's reply slot and fwd gets no Pong to
                              // relay.
                              if (ctx.Message().Is<Ping>()) ctx.Forward(echo);
                              if (ctx.Message().Is<Release>()) ctx.RequestWithCustomSender(echo, Ping{}, ctx.Sender());
                            }),
                            "fwd");
  // Both messages must give the same reply by different routes: the Ping is forwarded as it is,
  // the Release is replaced by a new Ping that carries the requester as reply-to.
  for (actor::Message m : {actor::Message(Ping{}), actor::Message(Release{})}) {
    auto reply = sys.Request(fwd, m, kWait).Wait();
    ASSERT_TRUE(reply.ok()) << m.Name();
    EXPECT_EQ(reply->As<Pong>()->text, "from echo");
  }
}

TEST(ActorTree, ChildIdsAndLifeCycleNotices) {
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  auto child_ref = base::MakeChan<Ref>(1);
  Ref parent = sys.SpawnPrefix(Recording(seen,
                                         [&, seen, child_ref](Context& ctx) {
                                           if (ctx.Message().Is<Started>()) {
                                             // Spawned during Started, so the child exists before
                                             // the parent handles any later message. The Release
                                             // branch relies on this when it takes front() of the
                                             // children.
                                             Ref c = ctx.SpawnPrefix(Props::FromFunc([](Context&) {}), "lease-0");
                                             child_ref.Send(c).Ignore();
                                           }
                                           if (ctx.Message().Is<Release>()) ctx.Stop(ctx.Children().front());
                                         }),
                               "leases");
  auto child = RecvWithin(child_ref);
  ASSERT_TRUE(child);
  // A child's id is built from the parent's full id, so a parent "leases$1" gives a child that
  // starts with "leases$1/lease-0$".
  EXPECT_EQ(child->Id().rfind(parent.Id() + "/lease-0$", 0), 0u) << child->Id();
  EXPECT_EQ(RecvWithin(seen), "actor::Started");
  sys.Send(parent, Release{});
  EXPECT_EQ(RecvWithin(seen), "test::Release");
  // The parent gets this without calling Watch, because a parent watches its children.
  EXPECT_EQ(RecvWithin(seen), "actor::Terminated " + child->Id() + " Stopped");
  ASSERT_FALSE(sys.StopWait(parent, kWait));
  // The child is already gone, so no Terminated comes between the parent's Stopping and Stopped.
  EXPECT_EQ(RecvWithin(seen), "actor::Stopping");
  EXPECT_EQ(RecvWithin(seen), "actor::Stopped");
}

TEST(ActorPoison, QueuedMessagesAreHandledFirstAndChildrenStopBeforeTheParent) {
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  auto gate = base::MakeChan<base::Unit>();
  Ref parent = sys.SpawnPrefix(Recording(seen,
                                         [seen, gate](Context& ctx) {
                                           if (ctx.Message().Is<Started>()) {
                                             // The child reports into the same channel as its
                                             // parent, so their lines are mixed and carry no mark
                                             // of which actor wrote them.
                                             ctx.SpawnPrefix(Recording(seen), "child");
                                             (void)gate.Recv();  // hold the mailbox until the test has queued
                                           }
                                         }),
                               "parent");
  // Once this line is here, the parent is inside its Started turn and about to block on the gate,
  // so the next three messages queue up in the order they are sent.
  EXPECT_EQ(RecvWithin(seen), "actor::Started");
  sys.Send(parent, Ping{});
  sys.Poison(parent);
  sys.Send(parent, Release{});  // after the pill: dropped
  // Closing the gate makes the pending Recv return, which ends the Started turn and lets the queue
  // drain.
  gate.Close().Ignore();
  ASSERT_FALSE(sys.Wait(parent, kWait));
  std::vector<std::string> lines;
  while (auto l = RecvWithin(seen, 200ms)) lines.push_back(*l);
  // The child's own start may come at any point before its stop.
  std::erase(lines, "actor::Started");
  std::vector<std::string> want = {"test::Ping", "actor::Stopping", "actor::Stopping", "actor::Stopped"};
  // Guards the index accesses that follow. The lines in between come from two actors, so just the
  // first two and the last are pinned: the Ping goes before the stop, and the parent's Stopped
  // comes after its child has ended.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "test::Ping");
  EXPECT_EQ(lines[1], "actor::Stopping");
  EXPECT_EQ(lines.back(), "actor::Stopped");
  for (const auto& l : lines) EXPECT_NE(l, "test::Release");
}

TEST(ActorPoison, AParentWhoseChildNeverStopsReturnsWithinTheBound) {
  System sys({.poison_wait_limit = 300ms});
  auto never = base::MakeChan<base::Unit>();
  Ref parent = sys.SpawnPrefix(Props::FromFunc([never](Context& ctx) {
                                 if (ctx.Message().Is<Started>()) {
                                   ctx.SpawnPrefix(Props::FromFunc([never](Context& c) {
                                                     // The child blocks while handling Stopping, so it
                                                     // cannot end until the channel is closed, and
                                                     // neither can its parent.
                                                     if (c.Message().Is<Stopping>()) (void)never.Recv();
                                                   }),
                                                   "stuck");
                                 }
                               }),
                               "manager");
  auto start = std::chrono::steady_clock::now();
  base::Error err = sys.PoisonWait(parent, 10s);  // the setting caps it
  auto took = std::chrono::steady_clock::now() - start;
  // The wait asks for 10 s but the setting allows 300 ms. Less than 5 s shows that the smaller
  // value won, and at least 250 ms shows that it did wait, with some slack for timers.
  EXPECT_TRUE(base::IsKind(err, kTimeout)) << err.Message();
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 250ms);
  // Must come before the system goes out of scope: the child's Recv does not watch the system's
  // context, and ~System does not return while a turn runs.
  never.Close().Ignore();  // lets the stuck child end
  // The wait that gave up did not undo the stop, so the same parent ends as soon as its child can.
  EXPECT_FALSE(sys.Wait(parent, kWait));
}

// Restarts: a failing actor gets a new instance from the producer, under the
// same id and with its mailbox; its parent keeps the same reference.
struct Flaky : Actor {
  // Numbers the instances from 1. The counter belongs to the test and outlives each instance, so a
  // restart shows up as the next number.
  explicit Flaky(std::atomic<int>* instances) : n(++*instances) {}
  void Receive(Context& ctx) override {
    if (ctx.Message().Is<Ping>()) {
      // Answers with id and instance number together, so one reply shows both that the id stayed
      // and that the instance changed.
      ctx.Respond(Pong{ctx.Self().Id() + " #" + std::to_string(n)});
    } else if (ctx.Message().Is<Release>()) {
      // Fail takes effect after this message has been handled, and the message that caused the
      // failure is not handled again.
      ctx.Fail(base::New("broken"));
    }
  }
  int n;
};

TEST(ActorRestart, KeepsTheIdAndTheSlot) {
  System sys;
  std::atomic<int> instances{0};
  auto seen = base::MakeChan<std::string>(100);
  auto kids = base::MakeChan<Ref>(4);
  Ref parent = sys.SpawnPrefix(Recording(seen,
                                         [&instances, kids](Context& ctx) {
                                           if (ctx.Message().Is<Started>()) {
                                             // The reference goes out through a channel because
                                             // the spawn happens on the parent's turn and not in
                                             // the test body. The producer runs again on a restart
                                             // and raises the instance count.
                                             kids.Send(ctx.SpawnPrefix(Props::FromProducer([&instances] {
                                                                          return std::make_unique<Flaky>(&instances);
                                                                        }),
                                                                        "lease-0"))
                                                 .Ignore();
                                           }
                                           if (ctx.Message().Is<Ping>()) kids.Send(ctx.Children().front()).Ignore();
                                         }),
                               "leases");
  auto child = RecvWithin(kids);
  ASSERT_TRUE(child);
  auto before = sys.Request(*child, Ping{}, kWait).Wait();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->As<Pong>()->text, child->Id() + " #1");

  sys.Send(*child, Release{});
  // Queued behind the Release from the same task, so it is handled after the failure and must be
  // answered by instance 2.
  Future queued = sys.Request(*child, Ping{}, kWait);  // waits in the mailbox across the restart
  auto after = queued.Wait();
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->As<Pong>()->text, child->Id() + " #2");

  sys.Send(parent, Ping{});
  auto listed = RecvWithin(kids);
  ASSERT_TRUE(listed);
  // Ref equality compares the process it points at and not the id text, so this proves that the
  // parent still lists the very same actor.
  EXPECT_EQ(*listed, *child) << "the parent's slot holds the same actor";
}

// Holds requests; lets go of them in Ending: on a restart it hands them to
// the fresh instance, at its stop it answers them.
struct Holder : Actor {
  Holder(std::atomic<int>* instances, base::Chan<std::string> seen) : n(++*instances), seen(std::move(seen)) {}
  // Reports the moment of destruction, which lets the test check that Ending came first and that
  // the new instance starts later.
  ~Holder() override { seen.Send("gone #" + std::to_string(n)).Ignore(); }
  void Receive(Context& ctx) override {
    const Message& m = ctx.Message();
    if (m.Is<Started>()) seen.Send("started #" + std::to_string(n)).Ignore();
    // Copies the message and its sender, since the envelope belongs to the turn while the held
    // request has to last until a later message or Ending.
    if (m.Is<Ping>()) held.push_back({m, ctx.Sender()});
    if (m.Is<Release>()) {
      for (auto& e : held) ctx.Send(e.sender, Pong{"#" + std::to_string(n)});
      held.clear();
    }
    // An exception that escapes Receive counts as a failure, just as Fail does, and leads to a
    // restart.
    if (m.Is<Num>()) throw std::runtime_error("broken");
  }
  void Ending(Context& ctx, bool restart) override {
    // The count is taken before the loop below lets go of the requests, so "holding 1" is what the
    // instance had when it was told to go.
    seen.Send(std::string(restart ? "restart" : "stop") + " ending #" + std::to_string(n) + " holding " +
              std::to_string(held.size()))
        .Ignore();
    for (auto& e : held) {
      // Sends each held message back to the actor itself under its original sender. The fresh
      // instance handles it after Started as an ordinary Ping and holds it again, and its later
      // answer still reaches the first requester.
      if (restart) ctx.RequestWithCustomSender(ctx.Self(), e.message, e.sender);
      else ctx.Send(e.sender, Pong{"ended #" + std::to_string(n)});
    }
    held.clear();
  }
  int n;
  base::Chan<std::string> seen;
  std::vector<Envelope> held;
};

TEST(ActorRestart, EndingRunsBeforeTheInstanceGoesOnARestartAndAtTheStop) {
  System sys;
  std::atomic<int> instances{0};
  auto seen = base::MakeChan<std::string>(100);
  Ref a = sys.Spawn(Props::FromProducer([&instances, seen] { return std::make_unique<Holder>(&instances, seen); }));
  EXPECT_EQ(RecvWithin(seen), "started #1");
  // Sent before the Num by the same task, so the actor holds exactly this one request when it
  // throws.
  Future first = sys.Request(a, Ping{}, kWait);
  sys.Send(a, Num{});  // throws: a restart
  EXPECT_EQ(RecvWithin(seen), "restart ending #1 holding 1");
  EXPECT_EQ(RecvWithin(seen), "gone #1");
  // Ending has already put the held Ping back in the mailbox when this line appears, so the
  // Release sent next comes after it and finds the request held.
  EXPECT_EQ(RecvWithin(seen), "started #2");
  // The held request reached the fresh instance, which answers it.
  sys.Send(a, Release{});
  auto r = first.Wait();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->As<Pong>()->text, "#2");

  Future second = sys.Request(a, Ping{}, kWait);
  // The pill is queued behind the second Ping, so the instance holds that request when it ends and
  // answers it from Ending with restart false.
  ASSERT_FALSE(sys.PoisonWait(a, kWait));
  EXPECT_EQ(RecvWithin(seen), "stop ending #2 holding 1");
  EXPECT_EQ(RecvWithin(seen), "gone #2");
  auto s = second.Wait();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->As<Pong>()->text, "ended #2");
}

TEST(ActorRestart, AnActorFailingAtEveryStartIsStoppedAfterItsBudget) {
  // The restart window keeps its default of 10 s, and the failures follow one another quickly, so
  // they all fall inside one window.
  System sys({.max_restarts = 3});
  auto seen = base::MakeChan<std::string>(100);
  std::atomic<int> starts{0};
  Ref parent = sys.Spawn(Recording(seen, [&starts](Context& ctx) {
    if (ctx.Message().Is<Started>()) {
      ctx.SpawnPrefix(Props::FromFunc([&starts](Context& c) {
                        if (c.Message().Is<Started>()) {
                          ++starts;
                          // Each new start gets Started again and fails again, so without the
                          // restart limit this would go on without end.
                          c.Fail(base::New("cannot start"));
                        }
                      }),
                      "broken");
    }
  }));
  EXPECT_EQ(RecvWithin(seen), "actor::Started");
  auto t = RecvWithin(seen);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfind("actor::Terminated " + parent.Id() + "/broken$", 0), 0u) << *t;
  // Start 1 is the spawn, and starts 2 to 4 are the three restarts allowed. The count is read
  // after Terminated arrived, so no further start can change it.
  EXPECT_EQ(starts.load(), 4) << "the first start and three restarts";
}

TEST(ActorRestart, AProducerThatThrowsIsAFailureNotACrash) {
  System sys;
  auto calls = std::make_shared<std::atomic<int>>(0);
  Ref a = sys.Spawn(Props::FromProducer([calls]() -> std::unique_ptr<Actor> {
    // The first call throws before there is an instance. The default decision is a restart, so the
    // producer is called again and succeeds.
    if (++*calls == 1) throw std::runtime_error("first start fails");
    return std::make_unique<Flaky>(calls.get());
  }));
  // May be sent before the first start has failed; the request then waits in the mailbox until the
  // second call has made an instance.
  auto r = sys.Request(a, Ping{}, kWait).Wait();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->As<Pong>()->text, a.Id() + " #3") << "made on the second call (Flaky counts it again)";
}

// A supervisor that resumes a child whose producer failed has no instance to
// resume: the child stops, and a request to it ends with ErrStopped instead
// of waiting out its time-out in a mailbox nobody serves.
TEST(ActorRestart, ResumingAChildWhoseProducerFailedStopsIt) {
  struct Case {
    const char* name;
    int failing_call;  // the producer's call that throws
  };
  for (const Case& c : {Case{"at the first start", 1}, Case{"at a restart", 2}}) {
    SCOPED_TRACE(c.name);
    System sys;
    // Producer calls and made instances are counted apart. With one shared counter, Flaky's
    // constructor would raise the count as well and shift which call throws.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto instances = std::make_shared<std::atomic<int>>(0);
    auto kids = base::MakeChan<Ref>(1);
    auto seen = base::MakeChan<std::string>(100);
    Props child = Props::FromProducer([calls, instances, c]() -> std::unique_ptr<Actor> {
      if (++*calls == c.failing_call) throw std::runtime_error("cannot make the actor");
      return std::make_unique<Flaky>(instances.get());
    });
    // Restarts the instance that failed; resumes after the producer's failure.
    Props parent = Recording(seen, [child, kids](Context& ctx) {
                     if (ctx.Message().Is<Started>()) kids.Send(ctx.SpawnPrefix(child, "child")).Ignore();
                   }).WithSupervisor([](const Ref&, const base::Error& why) {
      // Tells the two failures apart by text: "broken" comes from Flaky::Fail and gets a restart;
      // the producer's exception carries another text and gets a resume, which has no instance to
      // keep.
      return why.Message() == "broken" ? Directive::kRestart : Directive::kResume;
    });
    sys.Spawn(parent);
    auto kid = RecvWithin(kids);
    ASSERT_TRUE(kid);
    // In the second case call 1 makes a working child, the Release makes it fail with "broken",
    // and the restart's call 2 throws. In the first case call 1 throws already, so nothing needs
    // to be sent.
    if (c.failing_call == 2) sys.Send(*kid, Release{});  // fails: the restart's producer throws
    constexpr base::Duration kLong = std::chrono::minutes(10);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    // The request may reach the child before or after it has stopped, and must end with ErrStopped
    // either way. The 20 s context keeps a failing test from waiting ten minutes.
    auto got = sys.Request(*kid, Ping{}, kLong).Wait(ctx);
    // The streamed text is evaluated just when the assertion fails, that is when a reply is there
    // to read.
    ASSERT_FALSE(got.ok()) << "answered by " << got->As<Pong>()->text;
    EXPECT_TRUE(base::Is(got.error(), ErrStopped())) << got.error().Message();
    ASSERT_FALSE(sys.Wait(*kid, kWait));
    EXPECT_EQ(RecvWithin(seen), "actor::Started");
    auto t = RecvWithin(seen);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rfind("actor::Terminated " + kid->Id(), 0), 0u) << *t;
  }
}

// Events in order, from any task.
struct Events {
  std::mutex mu;  // guards all
  std::vector<std::string> all;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    all.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can compare it while other tasks may still
  // add events.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return all;
  }
};

// Makes the destruction of an actor's instance visible as an event. It shares ownership of the
// log, which must still exist when ~System destroys the instance.
struct Gone : Actor {
  explicit Gone(std::shared_ptr<Events> ev) : ev(std::move(ev)) {}
  ~Gone() override { ev->Add("parent instance gone"); }
  void Receive(Context&) override {}
  std::shared_ptr<Events> ev;
};

// The system's end outlasts no turn: past its wait it closes, its context
// ends the waits inside turns, and it returns once none runs. What never
// ended goes with it, and the requests it held end as stopped.
TEST(ActorShutdown, TheSystemReturnsOnlyOnceNoTurnRunsAndLetsGoOfWhatIsLeft) {
  // The log and the future are declared outside the inner block because both are read after the
  // system has been destroyed.
  auto ev = std::make_shared<Events>();
  auto blocked = base::MakeChan<base::Unit>(1);
  Future held;
  {
    // The short limit makes the destructor give up its wait for the actors after 200 ms and move
    // on to closing the system.
    System sys({.poison_wait_limit = 200ms});
    // The child's stop waits for something that never comes (a service that
    // does not answer), bounded only by the system's context.
    Props child = Props::FromFunc([ev, blocked](Context& ctx) {
      if (!ctx.Message().Is<Stopping>()) return;
      (void)blocked.TrySend(base::Unit{});
      bool ended = false;
      // Two ways out of the wait, and the flag records which one was taken. The ten minutes stand
      // for a service that does not answer; the system's context has to end first for the test to
      // pass.
      base::Select(base::OnDone(ctx.SystemContext(), [&] { ended = true; }),
                   base::OnRecv(base::RealClock().After(std::chrono::minutes(10))));
      ev->Add(ended ? "child's wait ended with the system" : "child's wait timed out");
    });
    Ref parent = sys.Spawn(Props::FromProducer([ev, child]() -> std::unique_ptr<Actor> {
      // Adds the child to Gone, so that the parent is an actor whose end depends on the child and
      // whose destruction is logged.
      struct P : Gone {
        P(std::shared_ptr<Events> e, Props c) : Gone(std::move(e)), child(std::move(c)) {}
        void Receive(Context& ctx) override {
          if (ctx.Message().Is<Started>()) ctx.SpawnPrefix(child, "child");
        }
        Props child;
      };
      return std::make_unique<P>(ev, child);
    }));
    sys.Stop(parent);
    // Makes sure that the child is inside its blocking wait before the request is queued and the
    // block is left.
    ASSERT_TRUE(RecvWithin(blocked));
    // Queued at the parent, which waits for its child to end.
    held = sys.Request(parent, Ping{}, std::chrono::minutes(10));
  }
  ev->Add("system gone");
  // The order is the point: the context ends the child's wait, then the parent's instance is
  // destroyed, and the destructor returns after both.
  EXPECT_EQ(ev->Get(), (std::vector<std::string>{"child's wait ended with the system", "parent instance gone",
                                                 "system gone"}));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  // The future holds its own reference to the reply slot, so it can be read after the system is
  // gone. ErrStopped shows that the queued request was ended and not left to its ten minutes.
  auto got = held.Wait(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrStopped())) << got.error().Message();
}

// A system destroyed from a turn of its own does not wait for that turn.
TEST(ActorShutdown, ASystemDestroyedInsideItsOwnTurnReturns) {
  // The outer shared pointer gives the actor's lambda and the test the same owning pointer, so
  // that the actor can reset it from inside its turn.
  auto sys = std::make_shared<std::unique_ptr<System>>(std::make_unique<System>(Settings{.poison_wait_limit = 200ms}));
  auto done = base::MakeChan<base::Unit>(1);
  Ref a = (*sys)->Spawn(Props::FromFunc([sys, done](Context& ctx) {
    if (!ctx.Message().Is<Ping>()) return;
    // Runs ~System on the task that is executing this turn. The actor cannot end while its own
    // turn waits here, so the destructor has to pass its 200 ms limit and then leave this turn out
    // of its final wait.
    sys->reset();
    (void)done.TrySend(base::Unit{});
  }));
  (*sys)->Send(a, Ping{});
  // The send follows the reset, so a value here proves that the destructor returned inside the
  // turn.
  EXPECT_TRUE(RecvWithin(done));
}

TEST(ActorMiddleware, RunsOutermostFirstAndSeesThePoisonTheActorDoesNot) {
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  auto tag = [seen](std::string name) -> ReceiverMiddleware {
    // A middleware is given the next step when the chain is built and returns its own step, which
    // then runs for each message.
    return [seen, name](ReceiverFunc next) -> ReceiverFunc {
      return [seen, name, next](Context& ctx, const Envelope& env) {
        // Logs before passing on, so the outermost name appears first. Leaving out the call to
        // next would keep the message from the inner steps and the actor.
        seen.Send(name + ":" + std::string(env.message.Name())).Ignore();
        next(ctx, env);
      };
    };
  };
  Ref a = sys.Spawn(Recording(seen).WithReceiverMiddleware({tag("outer"), tag("inner")}));
  ASSERT_FALSE(sys.PoisonWait(a, kWait));
  std::vector<std::string> lines;
  while (auto l = RecvWithin(seen, 200ms)) lines.push_back(*l);
  // Each message gives three lines, outer, inner and actor, except the PoisonPill, which gives two
  // because the actor's own Receive is not shown it.
  std::vector<std::string> want = {
      "outer:actor::Started",   "inner:actor::Started",   "actor::Started",
      "outer:actor::PoisonPill", "inner:actor::PoisonPill", "outer:actor::Stopping",
      "inner:actor::Stopping",  "actor::Stopping",        "outer:actor::Stopped",
      "inner:actor::Stopped",   "actor::Stopped"};
  EXPECT_EQ(lines, want);
}

TEST(ActorBehavior, StackBecomeAndUnbecome) {
  System sys;
  struct Switcher : Actor {
    Behavior b;
    Switcher() {
      // Capturing this works because the instance is made on the heap by make_unique and stays at
      // that address while its Behavior exists.
      b.Become([this](Context& ctx) { Answer(ctx, "base"); });
    }
    // Answers with the name of the function that took the message, even if that message changed
    // the stack. A change shows from the next message on: "push" is still answered "base", and the
    // following "x" is answered "pushed".
    void Answer(Context& ctx, const std::string& state) {
      auto* p = ctx.Message().As<Ping>();
      if (!p) return;
      if (p->text == "push") {
        b.BecomeStacked([this](Context& c) { Answer(c, "pushed"); });
      } else if (p->text == "pop") {
        b.UnbecomeStacked();
      } else if (p->text == "become") {
        // Become clears the stack before it pushes, so nothing of "base" is left beneath.
        b.Become([this](Context& c) { Answer(c, "replaced"); });
      }
      ctx.Respond(Pong{state});
    }
    void Receive(Context& ctx) override { b.Receive(ctx); }
  };
  Ref a = sys.Spawn(Props::FromProducer([] { return std::make_unique<Switcher>(); }));
  // The stack by step: base; push adds pushed; "pop" is answered by pushed and leaves base;
  // "become" is answered by base and leaves replaced alone.
  std::vector<std::pair<std::string, std::string>> steps = {
      {"x", "base"}, {"push", "base"}, {"x", "pushed"}, {"pop", "pushed"}, {"x", "base"}, {"become", "base"},
      {"x", "replaced"}};
  for (const auto& [send, want] : steps) {
    auto r = sys.Request(a, Ping{send}, kWait).Wait();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->As<Pong>()->text, want) << "after " << send;
  }
}

TEST(ActorTimers, SendOnceAndCancel) {
  base::FakeClock clock;
  Scheduler sched(clock);
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  Ref a = sys.Spawn(Props::FromFunc([seen](Context& ctx) {
    if (auto* p = ctx.Message().As<Ping>()) seen.Send(p->text).Ignore();
  }));
  CancelFunc keep = sched.SendOnce(5s, a, Ping{"kept"});
  CancelFunc drop = sched.SendOnce(5s, a, Ping{"cancelled"});
  // Waits until both timers are registered with the fake clock. Moving the time earlier could pass
  // the deadline before a timer exists, and "kept" would then not arrive.
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  // Both sends are due at the same instant, so the cancel must come before the clock moves.
  drop();
  clock.Advance(5s);
  EXPECT_EQ(RecvWithin(seen), "kept");
  // The fake clock does not bound this wait; it is 200 ms of real time for a wrong message to show
  // up.
  EXPECT_FALSE(RecvWithin(seen, 200ms));
  keep();  // late cancel: harmless

  Scheduler real;
  real.SendOnce(10ms, a, Ping{"real"});
  CancelFunc c = real.SendOnce(10ms, a, Ping{"real cancelled"});
  c();
  EXPECT_EQ(RecvWithin(seen), "real");
  EXPECT_FALSE(RecvWithin(seen, 200ms));
}

TEST(ActorTimers, RepeatsUntilCancelledAndDiesWithTheScheduler) {
  // Declared outside the inner block so that it outlives the scheduler, which works on this clock
  // by reference.
  base::FakeClock clock;
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  Ref a = sys.Spawn(Props::FromFunc([seen](Context& ctx) {
    if (auto* p = ctx.Message().As<Ping>()) seen.Send(p->text).Ignore();
  }));
  {
    Scheduler sched(clock);
    CancelFunc tick = sched.SendRepeatedly(1s, 2s, a, Ping{"tick"});
    // The first step moves 1 s and the others 2 s, so the ticks come at 1 s, 3 s and 5 s of fake
    // time. Each round first waits for the next timer to be set, as the scheduler sets it on its
    // own task.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(i == 0 ? 1s : 2s);
      EXPECT_EQ(RecvWithin(seen), "tick") << i;
    }
    tick();
    // Left pending on purpose: leaving the block destroys the scheduler, which must cancel it.
    sched.SendOnce(1s, a, Ping{"pending at the end"});
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
  // Ten seconds pass the due time of the one-shot and of further ticks, so either would show up if
  // it were still active.
  clock.Advance(10s);
  EXPECT_FALSE(RecvWithin(seen, 200ms)) << "a destroyed scheduler sends nothing";
}

TEST(ActorWatch, WatchersLearnWhoEndedAndWhy) {
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  Ref target = sys.SpawnPrefix(Props::FromFunc([](Context&) {}), "target");
  Ref watcher = sys.SpawnPrefix(Recording(seen, [target](Context& ctx) {
                                  // The first Watch meets a living target and the second, on the
                                  // Ping, one that has ended; the two give different reasons.
                                  if (ctx.Message().Is<Started>()) ctx.Watch(target);
                                  if (ctx.Message().Is<Ping>()) ctx.Watch(target);  // already gone
                                }),
                                "watcher");
  EXPECT_EQ(RecvWithin(seen), "actor::Started");
  // Ends the target once the watch has surely arrived: the watcher's next
  // message is handled after its Watch went out.
  sys.Send(watcher, Release{});
  EXPECT_EQ(RecvWithin(seen), "test::Release");
  ASSERT_FALSE(sys.StopWait(target, kWait));
  EXPECT_EQ(RecvWithin(seen), "actor::Terminated " + target.Id() + " Stopped");
  sys.Send(watcher, Ping{});
  EXPECT_EQ(RecvWithin(seen), "test::Ping");
  // Watching an actor that is already gone is answered at once with NotFound, so a late watcher
  // does not wait for a notice that cannot come.
  EXPECT_EQ(RecvWithin(seen), "actor::Terminated " + target.Id() + " NotFound");
}

TEST(ActorTimers, ReenterAfterRunsInsideTheActorUnlessCancelled) {
  System sys;
  auto seen = base::MakeChan<std::string>(100);
  Ref a = sys.Spawn(Props::FromFunc([seen](Context& ctx) {
    if (ctx.Message().Is<Started>()) {
      // Cancelled within the same turn. Continuations run inside this actor, so this one cannot
      // start before the turn ends, however short its delay is.
      CancelFunc c = ctx.ReenterAfter(10ms, [seen](Context& c2) { seen.Send("cancelled ran").Ignore(); });
      c();
      // The continuation gets a context of its own and uses that one, because the outer ctx is no
      // longer valid once this turn has ended.
      ctx.ReenterAfter(20ms, [seen](Context& c2) { seen.Send("ran in " + c2.Self().Id()).Ignore(); });
    }
  }));
  EXPECT_EQ(RecvWithin(seen), "ran in " + a.Id());
  EXPECT_FALSE(RecvWithin(seen, 200ms));
}

TEST(ActorMailbox, OneMessageAtATimeInOrderPerSender) {
  // A turn gives way after 7 messages, so the 8000 messages are spread over many turns, and a
  // fault in handing over between turns has many chances to show.
  System sys({.throughput = 7});  // turns yield often
  // The two flags are atomic because they look for turns that overlap. The other members are
  // plain, since just one turn at a time may touch them if the mailbox keeps its promise.
  struct State {
    std::atomic<bool> inside{false};
    std::atomic<bool> overlap{false};
    std::vector<int> last = std::vector<int>(4, -1);
    bool disorder = false;
    int count = 0;
  };
  auto st = std::make_shared<State>();
  Ref a = sys.Spawn(Props::FromFunc([st](Context& ctx) {
    // exchange returns the old value, so true means that another turn was still between this line
    // and the reset at the end.
    if (st->inside.exchange(true)) st->overlap = true;
    if (auto* m = ctx.Message().As<Num>()) {
      // The last number of each sender starts at -1, so 0 is expected first and then each number
      // must be one higher. A lost, repeated or swapped message breaks this; order between
      // different senders is not checked.
      if (m->n != st->last[m->sender] + 1) st->disorder = true;
      st->last[m->sender] = m->n;
      ++st->count;
    }
    if (ctx.Message().Is<Ping>()) ctx.Respond(Pong{std::to_string(st->count)});
    st->inside = false;
  }));
  base::WaitGroup wg;
  for (int s = 0; s < 4; ++s) {
    wg.Go([&sys, a, s] {
      for (int i = 0; i < 2000; ++i) sys.Send(a, Num{s, i});
    });
  }
  // All sends are done before the Ping goes out, so the Ping is queued last and its answer counts
  // 4 times 2000 messages.
  wg.Wait();
  auto r = sys.Request(a, Ping{}, kWait).Wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->As<Pong>()->text, "8000");
  EXPECT_FALSE(st->overlap);
  EXPECT_FALSE(st->disorder);
}

TEST(ActorMailbox, AStopOvertakesAQueuedBacklogAndTheRestIsDropped) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  System sys({.log = [dropped](LogLevel, std::string_view msg, const std::vector<LogField>&) {
    if (msg == "Message dropped: actor stopped") ++*dropped;
  }});
  auto inside = base::MakeChan<base::Unit>(1);
  auto gate = base::MakeChan<base::Unit>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  Ref a = sys.Spawn(Props::FromFunc([inside, gate, handled](Context& ctx) {
    if (!ctx.Message().Is<Num>()) return;
    // The first Num alone blocks. Later ones would just be counted, so a backlog that was wrongly
    // handled would show in the count.
    if (++*handled == 1) {
      inside.Send(base::Unit{}).Ignore();
      (void)gate.Recv();  // holds the turn while the backlog and the stop queue up
    }
  }));
  constexpr int kBacklog = 5000;  // spans many of the mailbox's segments
  sys.Send(a, Num{0, 0});
  // The first message must be inside Receive before the backlog is sent, so that exactly kBacklog
  // messages are waiting when the stop comes.
  ASSERT_TRUE(RecvWithin(inside));
  for (int i = 1; i <= kBacklog; ++i) sys.Send(a, Num{0, i});
  sys.Stop(a);
  gate.Close().Ignore();
  ASSERT_FALSE(sys.Wait(a, kWait));
  EXPECT_EQ(handled->load(), 1) << "a stop goes before every queued message";
  // One log line for each queued message, and all of them written before Wait returns, as the
  // count is read without further waiting.
  EXPECT_EQ(dropped->load(), kBacklog);
  sys.Send(a, Num{0, -1});
  // Read directly after the send, so the drop has to be logged within the Send call itself.
  EXPECT_EQ(dropped->load(), kBacklog + 1) << "a send after the end is dropped as well";
}

struct Big {
  static constexpr std::string_view kMessageName = "test::Big";
  std::string a, b, c;
};

// Small values travel inside the message, others on the heap; both must
// behave as the same immutable value through copies and moves.
TEST(ActorMessage, ValuesSurviveCopiesAndMovesHoweverTheyAreHeld) {
  // The test needs a value too large to be held inline. If the inline size ever grows past Big,
  // this stops the build instead of letting the heap case go untested.
  static_assert(sizeof(Big) > Message::kInlineSize);
  std::string long_text(100, 'x');  // beyond a string's own small buffer
  Message small = Ping{long_text};
  Message big = Big{"a", long_text, "c"};
  Message terminated = Terminated{.who = Ref(), .why = TerminatedReason::kNotFound};
  // Takes each message through copy, move, assignment to a moved-from message and release of
  // another holder, then stores the result back, so the checks after the loop look at values that
  // went through all of it.
  for (Message* m : {&small, &big, &terminated}) {
    std::string name(m->Name());
    Message copy = *m;
    EXPECT_EQ(copy.Name(), name);
    Message moved = std::move(copy);
    EXPECT_FALSE(copy) << name << ": a moved-from message is empty";
    EXPECT_EQ(moved.Name(), name);
    copy = moved;  // assignment after the move
    // Lets go of one holder while the copy remains; the copy must keep its value.
    moved = Message();
    EXPECT_EQ(copy.Name(), name);
    *m = copy;
  }
  ASSERT_TRUE(small.Is<Ping>());
  EXPECT_EQ(small.As<Ping>()->text, long_text);
  EXPECT_FALSE(small.Is<Pong>());
  ASSERT_TRUE(big.Is<Big>());
  EXPECT_EQ(big.As<Big>()->b, long_text);
  EXPECT_EQ(terminated.As<Terminated>()->why, TerminatedReason::kNotFound);
  // The Ref is empty, so its id is the empty string and nothing stands between "who:" and the
  // space.
  EXPECT_EQ(terminated.FieldText(), "{who: why:NotFound}");

  Message big_copy = big;
  // Equality is about identity and not content. A heap value is shared, so a copy is equal and As
  // gives the same address; an inline value is copied, so a copy with the same text is not equal.
  EXPECT_TRUE(big_copy == big) << "copies share a value held on the heap";
  EXPECT_EQ(big_copy.As<Big>(), big.As<Big>());
  Message small_copy = small;
  EXPECT_FALSE(small_copy == small) << "a value held inline is each message's own";
  EXPECT_TRUE(small == small);

  base::Error plain = base::New("plain");
  // The name is passed in because a plain base::Error brings no message name of its own.
  Message e = Message::FromError(plain, "test::Plain");
  Message e_copy = e;
  ASSERT_NE(e_copy.As<base::Error>(), nullptr);
  EXPECT_TRUE(base::Is(*e_copy.As<base::Error>(), plain));
  EXPECT_EQ(e_copy.Name(), "test::Plain");
  EXPECT_EQ(small.As<base::Error>(), nullptr);
}

TEST(ActorMessage, NamesTextsAndErrors) {
  static const base::Kind kDenied{"denied"};
  actor::Message m = Failure(base::New(kDenied, "no way"));
  EXPECT_EQ(m.Name(), "test::Failure");
  base::Error err = m.AsError();
  EXPECT_EQ(err.Message(), "no way");
  // The kind is found three levels down: the wrap, then the Failure node, then the error that
  // Failure::Unwrap returns.
  EXPECT_TRUE(base::IsKind(base::Wrap(err, "outer"), kDenied));
  EXPECT_NE(base::As<Failure>(err), nullptr);
  EXPECT_TRUE(m.AsError() == err) << "the same node each time";
  // A message that is no error gives an empty base::Error, which tests as false.
  EXPECT_FALSE(actor::Message(Ping{}).AsError());

  base::Error plain = base::New("plain");
  actor::Message e = actor::Message::FromError(plain, "test::Plain");
  EXPECT_EQ(e.Name(), "test::Plain");
  EXPECT_TRUE(base::Is(e.AsError(), plain));

  EXPECT_TRUE(actor::Message(Started{}).IsSystem());
  EXPECT_TRUE(actor::Message(Terminated{}).IsSystem());
  // Ping does not declare kSystemMessage, and a type without it counts as an ordinary message.
  EXPECT_FALSE(actor::Message(Ping{}).IsSystem());
}

}  // namespace
}  // namespace actor
