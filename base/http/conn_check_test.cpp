// The server's connection check: once per connection, a refused one
// answered 403 without its handler.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace base::http {
namespace {

// Counters are atomic and peer is under a mutex because the check and the handler run in the
// server's tasks while the test reads the results.
class ConnCheckTest : public testing::Test {
 protected:
  // An empty Error lets connections in; a set one refuses them and its message ends up in the
  // answer. The check is installed before Serve starts, so the first connection meets it.
  void Start(Error verdict) {
    server.SetConnCheck([this, verdict](const net::Stream& s) {
      checks++;
      std::lock_guard lk(mu);
      peer = s.RemoteAddress();
      return verdict;
    });
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    addr = (*l)->Address();
    serving = Go([this, l = *l] { server.Serve(l).Ignore(); });
  }
  void TearDown() override {
    // Close makes Serve return, so it comes before the Wait. The task uses this and has to end
    // before the members go away.
    server.Close().Ignore();
    serving.Wait();
  }

  // Sends raw, ends its sending and reads all the server answers.
  std::string Exchange(const std::string& raw) {
    auto s = net::DialTCP(Background(), addr);
    if (!s) return "dial: " + s.error().Message();
    (*s)->Write(raw).error().Ignore();
    (*s)->CloseWrite().Ignore();
    // Returns once the server closes its side, which it can do after seeing the end of the
    // client's sending.
    auto all = ReadAll(**s);
    (*s)->Close().Ignore();
    return all.ok() ? *all : "read: " + all.error().Message();
  }

  // Counts matches that do not overlap, by stepping past each one.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  std::atomic<int> handled{0};
  std::atomic<int> checks{0};
  std::mutex mu;  // guards peer
  std::string peer;
  Server server{[this](ResponseWriter& w, Request&) {
    handled++;
    w.Write("served").error().Ignore();
  }};
  std::string addr;
  Task serving;
};

// Both requests go out in one write. Content-Length 5 covers hello, so the second request starts
// right behind it.
const std::string kTwoRequests =
    "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(ConnCheckTest, ARefusedConnectionGetsOne403WithTheReasonAndNoHandler) {
  Start(New("another user's process"));
  std::string got = Exchange(kTwoRequests);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nForbidden: another user's process\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  // Two requests were sent, yet one answer comes back before the connection closes.
  EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(ConnCheckTest, AnAllowedConnectionIsCheckedOnceForAllItsRequests) {
  Start(Error());
  std::string got = Exchange(kTwoRequests);
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), 2u) << got;
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(checks.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
  }
  // Each new connection is checked again.
  Exchange("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(checks.load(), 2);
}

}  // namespace
}  // namespace base::http
