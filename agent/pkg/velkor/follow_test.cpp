// A followed log stream through the reverse proxy, from an engine that
// misses its container's end and never ends the stream: the proxy ends it
// once the container has ended and the stream went quiet, with every line
// the engine sent, and leaves the stream of a running container alone.
#include "agent/pkg/velkor/follow.h"

#include <gtest/gtest.h>

#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/support_test.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/stream.h"
#include "testing/support/eventually.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

class LogFollowTest : public testkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    logs_ = engine_srv_->Stream("GET", "/containers/{id}/logs", es::Answer{.status = 200, .header = {}, .body = ""});
    std::tie(active_, deactivate_) = base::WithCancel(base::Background());
    auto dialer = tunnel::NewLocalVelkorDialer(engine_srv_->Host());
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    server_ = std::make_unique<base::http::Server>(NewAPIProxy(active_, *dialer, "lease-1", logs::Slog()));
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr_ = (*l)->Address();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
    id_ = engine_->AddContainer({.name = "web", .image = "busybox", .state = "running"});
  }

  void TearDown() override {
    deactivate_();
    if (server_) server_->Close().Ignore();
    serving_.Wait();
  }

  // Sends a log call and reads its head; the stream stays open on conn_.
  std::shared_ptr<es::StreamedAnswer> Follow(const std::string& target) {
    auto c = base::net::DialTCP(base::Background(), addr_);
    EXPECT_TRUE(c.ok());
    if (!c) return nullptr;
    conn_ = *c;
    EXPECT_TRUE(conn_->Write("GET " + target + " HTTP/1.1\r\nHost: agent\r\n\r\n").ok());
    auto a = logs_->Next(60s);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    EXPECT_NE(ReadUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    return a ? *a : nullptr;
  }

  // What comes on the stream until want (or its end, within 60 s).
  std::string ReadUntil(const std::string& want) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto unwatch = base::AfterFunc(ctx, [c = conn_] { c->Close().Ignore(); });
    char b[4096];
    while (got_.find(want) == std::string::npos) {
      auto n = conn_->Read(b, sizeof b);
      if (!n) break;
      got_.append(b, *n);
    }
    unwatch();
    cancel();
    return got_;
  }

  // The stream's end as an engine ends it: the last chunk.
  static constexpr char kEnd[] = "\r\n0\r\n\r\n";

  std::shared_ptr<es::StreamRoute> logs_;
  base::Context active_;
  base::CancelFunc deactivate_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
  std::string id_;
  base::net::StreamPtr conn_;
  std::string got_;
};

TEST_F(LogFollowTest, TheStreamOfAnEndedContainerEndsWithEveryLine) {
  struct Case {
    std::string container;
    std::string end;  // the engine call that ends it
  } cases[] = {
      {"web", "POST /containers/web/stop"},
      {"gone", "DELETE /containers/gone?force=1"},
  };
  engine_->AddContainer({.name = "gone", .image = "busybox", .state = "running"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    got_.clear();
    auto stream = Follow("/v1.41/containers/" + c.container + "/logs?follow=1&stdout=1");
    ASSERT_NE(stream, nullptr);
    ASSERT_FALSE(stream->Write("first line\n"));
    EXPECT_NE(ReadUntil("first line\n").find("first line\n"), std::string::npos);

    auto cli = base::net::DialUnix(base::Background(), engine_srv_->Address());
    ASSERT_TRUE(cli.ok());
    ASSERT_TRUE((*cli)->Write(c.end + " HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n").ok());
    auto answer = base::ReadAll(**cli);
    ASSERT_TRUE(answer.ok());
    ASSERT_NE(answer->find(" 204 "), std::string::npos) << *answer;
    // Still the engine's: a line after the end reaches the client.
    ASSERT_FALSE(stream->Write("last line\n"));

    std::string all = ReadUntil(kEnd);
    EXPECT_NE(all.find("last line\n"), std::string::npos) << all;
    ASSERT_GE(all.size(), sizeof kEnd - 1) << all;
    EXPECT_EQ(all.substr(all.size() - (sizeof kEnd - 1)), kEnd) << "the stream ends cleanly: " << all;
    conn_->Close().Ignore();
    stream->End();
  }
}

TEST_F(LogFollowTest, ARunningContainersStreamStaysOpen) {
  auto stream = Follow("/containers/web/logs?follow=true&stderr=1");
  ASSERT_NE(stream, nullptr);
  // The proxy has looked at the container twice since: a stream the proxy
  // would cut is cut by now.
  ASSERT_TRUE(testing::support::Eventually(
      [&] { return engine_srv_->RequestsTo("/containers/" + id_ + "/json").size() + engine_srv_->RequestsTo("/containers/web/json").size() >= 3; },
      60s));
  ASSERT_FALSE(stream->Write("still here\n"));
  std::string got = ReadUntil("still here\n");
  EXPECT_NE(got.find("still here\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
  stream->End();
  EXPECT_NE(ReadUntil(kEnd).find(kEnd), std::string::npos) << "the engine's own end passes";
}

TEST(LogFollowOfTest, OnlyFollowedLogCallsAreBounded) {
  struct Case {
    std::string method, target;
    bool followed;
    std::string ref, version;
  } cases[] = {
      {"GET", "/containers/web/logs?follow=1", true, "web", ""},
      {"GET", "/v1.41/containers/abc/logs?stdout=1&follow=true", true, "abc", "1.41"},
      {"GET", "/containers/web/logs?follow=0", false},
      {"GET", "/containers/web/logs?follow=False", false},
      {"GET", "/containers/web/logs", false},
      {"POST", "/containers/web/logs?follow=1", false},
      {"GET", "/containers/web/attach/logs?follow=1", false},
      {"GET", "/v1/containers/web/logs?follow=1", false},
      {"GET", "/services/web/logs?follow=1", false},
  };
  for (const auto& c : cases) {
    base::http::Request r;
    r.method = c.method;
    r.url = *base::http::ParseRequestTarget(c.target);
    auto f = LogFollowOf(r);
    EXPECT_EQ(f.has_value(), c.followed) << c.method << " " << c.target;
    if (!f || !c.followed) continue;
    EXPECT_EQ(f->ref, c.ref) << c.target;
    EXPECT_EQ(f->version, c.version) << c.target;
  }
}

}  // namespace
}  // namespace agent::velkor
