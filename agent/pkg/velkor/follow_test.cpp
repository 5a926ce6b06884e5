// Followed log streams through the reverse proxy: the stream is the
// engine's from its head to its end. A reader that pauses gets every byte
// of an ended container's log, a stream ends when the engine ends it, and
// open streams cost the engine no calls besides their own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/support_test.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/stream.h"
#include "testing/support/read_until.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;

// The stream's end as an engine ends it: the last chunk.
constexpr char kEnd[] = "\r\n0\r\n\r\n";

// One followed log call on a connection of its own, read as raw HTTP.
struct Followed {
  base::net::StreamPtr conn;
  std::shared_ptr<es::StreamedAnswer> engine;  // the engine's side of it
  std::string got;

  // What came until want (or the stream's end, within 60 s).
  std::string ReadUntil(const std::string& want) {
    return ::testing::support::ReadUntil(conn, got, want);
  }
  bool EndedCleanly() const {
    return got.size() >= sizeof kEnd - 1 && got.compare(got.size() - (sizeof kEnd - 1), sizeof kEnd - 1, kEnd) == 0;
  }
};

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
    engine_->AddContainer({.name = "web", .image = "busybox", .state = "running"});
  }

  void TearDown() override {
    deactivate_();
    if (server_) server_->Close().Ignore();
    serving_.Wait();
  }

  // Sends a log call and reads its head; the stream stays open.
  Followed Follow(const std::string& target) {
    Followed f;
    auto c = base::net::DialTCP(base::Background(), addr_);
    EXPECT_TRUE(c.ok());
    if (!c) return f;
    f.conn = *c;
    EXPECT_TRUE(f.conn->Write("GET " + target + " HTTP/1.1\r\nHost: agent\r\n\r\n").ok());
    auto a = logs_->Next(60s);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (a) f.engine = *a;
    EXPECT_NE(f.ReadUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    return f;
  }

  // The engine's calls besides the log calls.
  size_t OtherCalls() const {
    size_t n = 0;
    for (const auto& r : engine_srv_->Requests())
      if (!r.route.ends_with("/logs")) ++n;
    return n;
  }

  std::shared_ptr<es::StreamRoute> logs_;
  base::Context active_;
  base::CancelFunc deactivate_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
};

// `logs -f c | less`: the container has ended, its engine still streams a
// large log, and the reader stops for a while. Meanwhile other followed
// streams stay open.
TEST_F(LogFollowTest, APausedReaderGetsEveryByteAndOpenStreamsCostTheEngineNothing) {
  constexpr size_t kLog = 32 << 20;
  constexpr int kOthers = 49;
  engine_->AddContainer({.name = "done", .image = "busybox", .state = "exited"});
  std::vector<Followed> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(Follow("/v1.41/containers/web/logs?follow=1&stdout=1"));
  ASSERT_FALSE(HasFailure());
  engine_srv_->ClearRequests();

  base::http::Client client;
  auto resp = client.Get(base::Background(), "http://" + addr_ + "/containers/done/logs?follow=true&stdout=1");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->status, 200);
  auto big = logs_->Next(60s);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  auto writing = base::Go([engine = *big] {
    const std::string piece(64 << 10, 'x');
    for (size_t sent = 0; sent < kLog; sent += piece.size())
      if (engine->Write(piece)) return;
    engine->End();
  });

  const auto paused = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(6s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
  const size_t calls = OtherCalls();

  size_t got = 0;
  base::Error end;
  std::vector<char> b(256 << 10);
  for (;;) {
    auto n = (*resp)->body->Read(b.data(), b.size());
    if (!n) {
      end = n.error();
      break;
    }
    got += *n;
  }
  (*resp)->body->Close().Ignore();
  writing.Wait();
  EXPECT_TRUE(base::Is(end, base::ErrEOF())) << end.Message();
  EXPECT_EQ(got, kLog) << "bytes the paused reader got of the engine's " << kLog;
  RecordProperty("paused_reader_bytes", std::to_string(got));

  EXPECT_EQ(calls, 0u) << "engine calls of the proxy's own during the pause, " << kOthers + 1 << " streams";
  RecordProperty("engine_calls_per_second", std::to_string(static_cast<double>(calls) / secs));
  std::cout << kOthers + 1 << " followed streams: " << calls << " engine calls in " << secs << " s; paused reader got "
            << got << " of " << kLog << " bytes\n";

  // The streams of the running container are the engine's to end.
  for (auto& f : others) {
    ASSERT_FALSE(f.engine->Write("still here\n"));
    EXPECT_NE(f.ReadUntil("still here\n").find("still here\n"), std::string::npos) << f.got;
    EXPECT_FALSE(f.EndedCleanly()) << f.got;
    f.engine->End();
    f.ReadUntil(kEnd);
    EXPECT_TRUE(f.EndedCleanly()) << "the engine's own end passes: " << f.got;
  }
}

// A container that ends while its log is followed: the lines the engine
// sends after the end reach the client, then the engine's end.
TEST_F(LogFollowTest, TheStreamOfAContainerThatEndsEndsWithTheEnginesEndAndEveryLine) {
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
    auto f = Follow("/v1.41/containers/" + c.container + "/logs?follow=1&stdout=1");
    ASSERT_NE(f.engine, nullptr);
    ASSERT_FALSE(f.engine->Write("first line\n"));
    EXPECT_NE(f.ReadUntil("first line\n").find("first line\n"), std::string::npos);

    auto cli = base::net::DialUnix(base::Background(), engine_srv_->Address());
    ASSERT_TRUE(cli.ok());
    ASSERT_TRUE((*cli)->Write(c.end + " HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n").ok());
    auto answer = base::ReadAll(**cli);
    ASSERT_TRUE(answer.ok());
    ASSERT_NE(answer->find(" 204 "), std::string::npos) << *answer;
    ASSERT_FALSE(f.engine->Write("last line\n"));
    f.engine->End();

    std::string all = f.ReadUntil(kEnd);
    EXPECT_NE(all.find("last line\n"), std::string::npos) << all;
    EXPECT_TRUE(f.EndedCleanly()) << all;
  }
}

}  // namespace
}  // namespace agent::velkor
