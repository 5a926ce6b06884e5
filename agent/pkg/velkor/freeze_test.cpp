/*
 * Runs the freeze middleware against an engine served on a unix socket and checks which calls it
 * holds, what it announces and how a held call ends. The fixture puts the middleware in front of a
 * forwarder, so a call that gets through shows up in the server's request log, while notice texts
 * land in notes_. Tests of held calls run Serve in a task, take the notice as proof of the hold,
 * and only then clear flag_ or cancel the context.
 */
#include "agent/pkg/velkor/freeze.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/pkg/velkor/support_test.h"
#include "base/cleanup.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/forward.h"
#include "testing/support/recv.h"

namespace agent::velkor {
namespace {

namespace es = ::testing::engineserver;
namespace support = ::testing::support;
using namespace std::chrono_literals;

// Generous: the suite runs beside many others, under sanitizers too.
constexpr base::Duration kWait = 60s;

class FreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    engine_ = es::Engine::Install(*srv_);
    h_ = FreezeMiddleware(flag_, [this](std::string n) { notes_.Send(std::move(n)).Ignore(); })(es::Forwarder(*srv_));
  }

  // Blocks until the handler has answered. A held call therefore has to run in a task of its own,
  // or the test could never release it.
  testkit::Served Serve(const std::string& method, const std::string& target, base::http::Header h = {},
                        base::Context ctx = base::Context()) {
    return testkit::ServeOne(h_, method, target, "", h, ctx);
  }

  std::unique_ptr<es::Server> srv_;
  std::shared_ptr<es::Engine> engine_;
  // Shared with the middleware, so a store here takes effect on a handler that is already built.
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  // Room for 8 notices, more than a test here causes, so the callback need not wait for a reader.
  base::Chan<std::string> notes_ = base::MakeChan<std::string>(8);
  // Declared last and so destroyed first: the handler's callback uses notes_ through this, and its
  // forwarder was built on *srv_.
  HandlerPtr h_;
};

TEST_F(FreezeTest, CallsPassAtOnceWhenNotFrozenOrInternal) {
  std::string id = engine_->AddContainer({.image = "x", .state = "running"});
  EXPECT_EQ(Serve("POST", "/containers/" + id + "/kill").status, 204);
  flag_->store(true);
  base::http::Header internal;
  internal.Set("X-QXC-Client-Internal-Call", "true");
  EXPECT_EQ(Serve("DELETE", "/containers/" + id, internal).status, 204);
  // Neither was inspected.
  EXPECT_TRUE(srv_->RequestsTo("/containers/" + id + "/json").empty());
  EXPECT_TRUE(srv_->RequestsTo("/_ping").empty());
}

// The single request for /json is the middleware's own inspect; the 404 then comes without a
// notice or a wait.
TEST_F(FreezeTest, AnUnknownContainerIsPassedOnAtOnce) {
  flag_->store(true);
  EXPECT_EQ(Serve("POST", "/containers/nope/stop").status, 404);
  EXPECT_EQ(srv_->RequestsTo("/containers/nope/json").size(), 1u);
  EXPECT_EQ(notes_.Len(), 0u);
}

TEST_F(FreezeTest, AHeldDeleteNotifiesOnceAndGoesOnWhenReleased) {
  std::string id = engine_->AddContainer({.image = "redis:7", .state = "exited"});
  engine_->AddContainer({.name = "db", .image = "postgres:16", .state = "running"});
  flag_->store(true);
  // Room for both statuses, so each call can finish even if an assertion ends the test before
  // anyone reads them; otherwise calls.Wait() could hang.
  auto done = base::MakeChan<int>(2);
  base::WaitGroup calls;
  // On every way out: the calls use the fixture.
  base::Cleanup release([&] {
    flag_->store(false);
    calls.Wait();
  });
  calls.Go([&, done] { done.Send(Serve("DELETE", "/v1.44/containers/" + id).status).Ignore(); });
  calls.Go([&, done] { done.Send(Serve("POST", "/containers/db/stop").status).Ignore(); });
  // A set, because the two calls run at once and their notices may arrive in either order.
  std::set<std::string> notes;
  for (int i = 0; i < 2; ++i) {
    auto note = support::RecvWithin(notes_, kWait);
    ASSERT_TRUE(note) << "call " << i << " was not held";
    notes.insert(*note);
  }
  // The container added without a name is announced by the first 12 characters of its id, the
  // other by its name.
  EXPECT_EQ(notes, (std::set<std::string>{
                       R"({"message":"Container ')" + id.substr(0, 12) + R"(' with image 'redis:7' is frozen"})",
                       R"({"message":"Container 'db' with image 'postgres:16' is frozen"})"}));
  EXPECT_TRUE(srv_->RequestsTo("/containers/" + id).empty());
  flag_->store(false);
  std::multiset<int> statuses;
  // A timeout counts as status 0, which fails the comparison below instead of dereferencing an
  // empty result.
  for (int i = 0; i < 2; ++i) statuses.insert(support::RecvWithin(done, kWait).value_or(0));
  EXPECT_EQ(statuses, (std::multiset<int>{204, 204}));
  // Going on after the release must not announce a call a second time.
  EXPECT_EQ(notes_.Len(), 0u);
}

TEST_F(FreezeTest, AHeldCallWhoseClientLeavesIsHandedOnEnded) {
  std::string id = engine_->AddContainer({.image = "x", .state = "running"});
  flag_->store(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = base::MakeChan<int>(1);
  base::Task call =
      base::Go([&, done, ctx = ctx] { done.Send(Serve("POST", "/containers/" + id + "/stop", {}, ctx).status).Ignore(); });
  // If an assertion returns early, the flag is still set, so only cancelling lets the task end
  // before the locals and the fixture it uses are destroyed. On the normal path this is a second
  // cancel.
  base::Cleanup leave([&, cancel = cancel] {
    cancel();
    call.Wait();
  });
  ASSERT_TRUE(support::RecvWithin(notes_, kWait)) << "the call was not held";
  cancel();
  EXPECT_EQ(support::RecvWithin(done, kWait), 504);
  // The engine must not have carried out the stop of a call whose client had gone.
  EXPECT_EQ(engine_->Containers().at(0).state, "running");
}

TEST_F(FreezeTest, OtherCallsAreNotHeld) {
  std::string id = engine_->AddContainer({.image = "x", .state = "running"});
  flag_->store(true);
  // The trailing slash and, below, the GET method keep these from matching a held call, though the
  // container exists and the flag is set.
  EXPECT_EQ(Serve("POST", "/containers/" + id + "/kill/").status, 404);  // no route of the engine either
  EXPECT_EQ(Serve("GET", "/containers/" + id + "/stop").status, 404);
  EXPECT_EQ(notes_.Len(), 0u);
}

}  // namespace
}  // namespace agent::velkor
