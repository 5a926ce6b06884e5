#include "agent/pkg/velkor/terminate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "testing/engineserver/engine.h"

namespace agent::velkor {
namespace {

namespace es = ::testing::engineserver;

// Gives each test a new server and engine, so recorded requests and containers do not carry over.
// If the server does not start, the assertion in SetUp keeps the test body from running.
class TerminateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartTCP();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    engine_ = es::Engine::Install(*srv_);
  }
  std::unique_ptr<es::Server> srv_;
  std::shared_ptr<es::Engine> engine_;
};

// The label has the family's word but begins with "com.", not "org.", so it must not match. A
// single recorded request also shows that creating the client sends none.
TEST_F(TerminateTest, NothingOfTheFamilyMeansOnlyTheListCall) {
  engine_->AddContainer({.image = "x", .labels = {{"com.quorvane.desktop.detached", "1"}}, .state = "running"});
  auto [removed, err] = TerminateContainers(base::Background(), srv_->Host());
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(err);
  ASSERT_EQ(srv_->Requests().size(), 1u);
  EXPECT_EQ(srv_->Requests()[0].route, "/containers/json");
  EXPECT_EQ(srv_->Requests()[0].query.Get("all"), "1");
}

// Running and exited containers alternate, so the ten successes include both kinds; 12 planted
// less 2 set to fail leaves 10.
TEST_F(TerminateTest, FailedRemovalsAreCountedAndNamed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(engine_->AddContainer({.image = "x", .labels = {{"org.quorvane.n", std::to_string(i)}},
                                         .state = i % 2 ? "running" : "exited"}));
  }
  engine_->FailRemove(ids[3]);
  engine_->FailRemove(ids[7]);
  auto [removed, err] = TerminateContainers(base::Background(), srv_->Host());
  EXPECT_EQ(removed, 10);
  auto* t = base::As<errorTerminate>(err);
  ASSERT_NE(t, nullptr) << err.Message();
  // Compared as sets because parallel tasks may record the two failures in either order.
  EXPECT_EQ(std::set<std::string>(t->FailedIDs().begin(), t->FailedIDs().end()),
            (std::set<std::string>{ids[3].substr(0, 12), ids[7].substr(0, 12)}));
  EXPECT_EQ(err.Message().rfind("failed to terminate 2 containers with last error: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("removal failed"), std::string::npos);
  EXPECT_EQ(engine_->Containers().size(), 2u);
  for (const auto& r : srv_->RequestsTo("/containers/" + ids[0])) EXPECT_EQ(r.query.Get("force"), "1");
}

// The engine's removal route is replaced by one that counts how many calls are inside it, so the
// limit is seen from the server's side.
TEST_F(TerminateTest, AtMostEightRemovalsRunAtOnce) {
  constexpr int kContainers = 20;
  for (int i = 0; i < kContainers; ++i) engine_->AddContainer({.image = "x", .labels = {{"org.quorvane.n", "1"}}});
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, started = 0, most = 0;
  srv_->Handle("DELETE", "/containers/{id}", [&](base::http::ResponseWriter& w, base::http::Request&) {
    std::unique_lock lk(mu);
    ++started;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Hold each removal until a full batch is under way (or no more will come),
    // so that an unbounded fan-out would show as more than eight at once.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return in_flight >= 8 || started == kContainers; });
    --in_flight;
    lk.unlock();
    es::WriteAnswer(w, es::Status(204));
  });
  auto [removed, err] = TerminateContainers(base::Background(), srv_->Host());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(removed, kContainers);
  // Equality checks both sides: more than eight breaks the limit, fewer means the removals did not
  // run in parallel as far as they may.
  EXPECT_EQ(most, 8);
}

// Covers the two early returns, told apart by the beginning of the message: a host no client can
// be made for, and a listing answered with 500.
TEST_F(TerminateTest, SetUpFailuresRemoveNothing) {
  auto [n1, e1] = TerminateContainers(base::Background(), "no-scheme");
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(e1.Message().rfind("create velkor client: ", 0), 0u) << e1.Message();
  srv_->Reply("GET", "/containers/json", es::ErrorJSON(500, "boom"));
  auto [n2, e2] = TerminateContainers(base::Background(), srv_->Host());
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(e2.Message().rfind("list reusable containers: ", 0), 0u) << e2.Message();
}

}  // namespace
}  // namespace agent::velkor
