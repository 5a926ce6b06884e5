/*
 * Checks the fingerprint on its own, then the whole middleware in front of a test engine behind a
 * Unix socket server. The fixture sends creates through the handler, while the server records what
 * reached the engine and the engine holds the containers made. Tests compare the two sides: what
 * the client was told, and what was sent or created. A create leaves its container not yet
 * running, so a test that expects reuse must start it first.
 */
#include "agent/pkg/velkor/detached.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/pkg/velkor/support_test.h"
#include "base/crypto.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/forward.h"

namespace agent::velkor {
namespace {

namespace es = ::testing::engineserver;

// The pairs differ either in things the fingerprint leaves out, such as spacing, key order,
// session labels, the removable marker and the spelling of a number, or in one value that must
// count.
TEST(DetachedHashTest, EqualRequestsHaveEqualFingerprints) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"({"Image":"x","Labels":{"d":"1"}})", R"({ "Labels" : {"d":"1"}, "Image":"x" })", true},
      {R"({"Image":"x","Labels":{"d":"1","org.quorvane.sessionId":"s1","org.quorvane.session-id":"s"}})",
       R"({"Image":"x","Labels":{"d":"1","org.quorvane.sessionId":"s2","org.quorvane.container.removable":"true"}})", true},
      {R"({"Memory":1073741824})", R"({"Memory":1073741824.0})", true},
      {R"({"Image":"x","Labels":{"d":"1"}})", R"({"Image":"x","Labels":{"d":"2"}})", false},
      {R"({"Image":"x"})", R"({"Image":"y"})", false},
      {R"({"Ports":[1]})", R"({"Ports":[2]})", false},
  };
  for (const auto& c : cases) {
    auto a = hash(c.a), b = hash(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a;
    EXPECT_EQ(*a == *b, c.equal) << c.a << " / " << c.b;
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(a->size(), 64u);
  }
  EXPECT_FALSE(hash("{not json").ok());
}

// The keys arrive as b, a and must be hashed as a, b. The numbers cover the forms of a double: 1
// followed by 21 zeros becomes 1e+21, 0.0000001 becomes 1e-7, and 0.50 loses its last zero.
TEST(DetachedHashTest, TheCanonicalFormIsSortedCompactWithEscapesAndANewline) {
  // The SHA-256 of {"a":"\u003c","b":[1e+21,1e-7,0.5]} followed by a newline.
  auto h = hash(R"({"b":[1000000000000000000000, 0.0000001, 0.50], "a":"<"})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, base::SHA256Hex("{\"a\":\"\\u003c\",\"b\":[1e+21,1e-7,0.5]}\n"));
}

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    engine_ = es::Engine::Install(*srv_);
    h_ = NewDetachedContainersMiddleware()(es::Forwarder(*srv_));
  }
  testkit::Served Create(const std::string& body) { return testkit::ServeOne(h_, "POST", "/v1.44/containers/create", body); }

  // Declared before h_, which forwards to this server, so it is destroyed after it.
  std::unique_ptr<es::Server> srv_;
  std::shared_ptr<es::Engine> engine_;
  HandlerPtr h_;
};

// Covers each edit at once: the detached label is "false" yet counts, the session and removable
// labels must go, "keep" must stay, and Memory is 2^60, whose digits must survive.
const char kDetached[] =
    R"({"Image":"kelmo:1","Labels":{"com.quorvane.desktop.detached":"false","org.quorvane.session-id":"s","org.quorvane.container.removable":"true","keep":"me"},"HostConfig":{"Memory":1152921504606846976}})";

TEST_F(DetachedTest, AFirstCreateIsMadeDetachedInPlace) {
  auto served = Create(kDetached);
  ASSERT_EQ(served.status, 201) << served.body;
  auto creates = srv_->RequestsTo("/containers/create");
  ASSERT_EQ(creates.size(), 1u);
  auto fp = hash(kDetached);
  ASSERT_TRUE(fp.ok());
  // The labels that stay keep their order and the fingerprint is added at the end, as is
  // AutoRemove in HostConfig.
  EXPECT_EQ(creates[0].body,
            R"({"Image":"kelmo:1","Labels":{"com.quorvane.desktop.detached":"false","keep":"me","org.quorvane.container.hash":")" +
                *fp + R"("},"HostConfig":{"Memory":1152921504606846976,"AutoRemove":true}})");
  EXPECT_EQ(creates[0].header.Get("Content-Length"), std::to_string(creates[0].body.size()));
  // The lookup went through the chain as an internal call.
  auto lists = srv_->RequestsTo("/containers/json");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].header.Get("X-QXC-Client-Internal-Call"), "true");
  EXPECT_EQ(lists[0].query.Get("limit"), "1");
}

// Two containers with the right label exist before the second create, one created and one exited,
// and neither may be taken. That create makes the third; after the first is started, the last
// create gets its id and the count stays at 3.
TEST_F(DetachedTest, OnlyARunningMatchIsReused) {
  ASSERT_EQ(Create(kDetached).status, 201);
  std::string id = engine_->Containers().at(0).id;
  // Created but stopped: a new one is made.
  engine_->AddContainer({.image = "kelmo:1", .labels = engine_->Containers()[0].labels, .state = "exited"});
  ASSERT_EQ(Create(kDetached).status, 201);
  EXPECT_EQ(engine_->Containers().size(), 3u);
  ASSERT_EQ(testkit::ServeOne(h_, "POST", "/containers/" + id + "/start").status, 204);
  auto reused = Create(kDetached);
  EXPECT_EQ(reused.status, 201);
  EXPECT_EQ(reused.body, R"({"Id":")" + id + R"(","Warnings":["QXD={\"detached\": true}"]})" "\n");
  EXPECT_EQ(engine_->Containers().size(), 3u);
}

TEST_F(DetachedTest, ConcurrentEqualCreatesMakeOneContainer) {
  // The first create is held at the engine for a while, so the others come
  // while it is under way (a create after it has ended may make its own).
  auto engine = es::Forwarder(*srv_);
  h_ = NewDetachedContainersMiddleware()(base::http::MakeHandler([engine](base::http::ResponseWriter& w,
                                                                          base::http::Request& r) {
    // A lookup is a GET and is not held back. The delay of 500 ms keeps the first create's turn
    // open while the other three join it.
    if (r.method == "POST") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    engine->ServeHTTP(w, r);
  }));
  std::vector<testkit::Served> answers(4);
  base::WaitGroup wg;
  // The tasks write to separate elements, so they need no lock, but the vector must not be resized
  // and may be read only after Wait.
  for (auto& a : answers) wg.Go([&] { a = Create(kDetached); });
  wg.Wait();
  EXPECT_EQ(engine_->Containers().size(), 1u);
  int reused = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 201);
    reused += a.body.find("QXD=") != std::string::npos;
  }
  // One of the four creates made the container, so 4 - 1 = 3 answers carry the reuse warning.
  EXPECT_EQ(reused, 3);
}

TEST_F(DetachedTest, OrdinaryAndBrokenCreatesPassAsTheyCame) {
  // The three bodies leave by different ways: labels without the detached one, no labels at all,
  // and the detached label with a null HostConfig. The last two fail inside handleDetach and are
  // passed on with the body restored.
  for (std::string body : {R"({"Image":"x","Labels":{"a":"b"}})", R"({"Image":"x"})",
                           R"({"Image":"x","Labels":{"com.quorvane.desktop.detached":""},"HostConfig":null})"}) {
    // Forgets the requests of the previous body, so the count of one create below belongs to this
    // one.
    srv_->ClearRequests();
    ASSERT_EQ(Create(body).status, 201) << body;
    auto creates = srv_->RequestsTo("/containers/create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].body, body);
  }
  srv_->ClearRequests();
  EXPECT_EQ(Create("not json").status, 400);  // the engine's own answer
  EXPECT_EQ(srv_->RequestsTo("/containers/create").at(0).body, "not json");
}

// Of the three answers, the 304 for a running container becomes 200, while the 404 for an unknown
// one and the 204 for a real start stay as they are.
TEST_F(DetachedTest, StartAnswersPassButNotModified) {
  std::string id = engine_->AddContainer({.image = "x", .state = "running"});
  EXPECT_EQ(testkit::ServeOne(h_, "POST", "/containers/" + id + "/start").status, 200);
  EXPECT_EQ(testkit::ServeOne(h_, "POST", "/containers/nope/start").status, 404);
  std::string stopped = engine_->AddContainer({.image = "x", .state = "exited"});
  EXPECT_EQ(testkit::ServeOne(h_, "POST", "/containers/" + stopped + "/start").status, 204);
}

}  // namespace
}  // namespace agent::velkor
