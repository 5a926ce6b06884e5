#include "base/http/server.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/status.h"
#include "base/http/testserver.h"
#include "base/net/dial.h"
#include "base/task.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
constexpr Duration kSafety = 30s;

bool RecvWithin(const Chan<Unit>& ch, Duration d) {
  bool got = false;
  Select(OnRecv(ch, [&](std::optional<Unit> v) { got = v.has_value(); }), OnRecv(RealClock().After(d)));
  return got;
}

void Handlers(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  if (p == "/hi") {
    w.Write("hi").error().Ignore();
  } else if (p == "/flush") {
    w.Write("hi").error().Ignore();
    w.Flush().Ignore();
  } else if (p == "/echo") {
    auto body = ReadAll(*r.body);
    w.Write((body.ok() ? *body : "read error") + "|" + r.trailer->Get("X-T")).error().Ignore();
  } else if (p == "/len") {
    w.Header().Set("Content-Length", "5");
    w.Write("12345").error().Ignore();
  } else if (p == "/teapot") {
    w.Header().Set("X-Multi", "a");
    w.Header().Add("x-multi", "b");
    w.WriteHeader(418);
  } else {
    NotFound(w, r);
  }
}

// Sends raw bytes, half-closes, and reads everything the server answers.
std::string Exchange(const std::string& addr, const std::string& raw) {
  auto s = net::DialUnix(Background(), addr);
  if (!s) return "dial: " + s.error().Message();
  (*s)->Write(raw).error().Ignore();
  (*s)->CloseWrite().Ignore();
  auto all = ReadAll(**s);
  (*s)->Close().Ignore();
  return all.ok() ? *all : "read: " + all.error().Message();
}

TEST(Server, WritesTheWireFormat) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> want;     // in this order
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"short body gets a length", "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n\r\nhi"}, {"Transfer-Encoding"}},
      {"flush makes it chunked", "GET /flush HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}, {"Content-Length"}},
      {"handler's length kept", "GET /len HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 5\r\n", "\r\n\r\n12345"}, {}},
      {"HEAD has no body", "HEAD /hi HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 2\r\n"}, {"\r\n\r\nhi"}},
      {"HTTP/1.0 closes", "GET /hi HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "hi"}, {}},
      {"status and repeated fields", "GET /teapot HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 418 I'm a teapot\r\n", "X-Multi: a\r\nX-Multi: b\r\n", "Content-Length: 0\r\n"}, {}},
      {"not found", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain; charset=utf-8\r\n", "404 page not found\n"}, {}},
      {"chunked request with trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: tv\r\n\r\n",
       {"\r\n\r\nabcde|tv"}, {}},
      {"pipelined requests answer in order",
       "GET /hi HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz",
       {"\r\n\r\nhi", "HTTP/1.1 200 OK\r\n", "\r\n\r\nxyz|"}, {}},
      {"missing Host", "GET /hi HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "missing required Host header"}, {"hi"}},
      {"malformed request line", "NOT HTTP\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {}},
      {"both length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n"}, {}},
  };
  auto srv = TestServer::StartUnix(MakeHandler(Handlers));
  ASSERT_TRUE(srv.ok());
  for (const auto& c : cases) {
    std::string got = Exchange((*srv)->Address(), c.request);
    size_t pos = 0;
    for (const auto& w : c.want) {
      size_t at = got.find(w, pos);
      EXPECT_NE(at, std::string::npos) << c.name << ": want " << Quote(w) << " in " << Quote(got);
      if (at != std::string::npos) pos = at + w.size();
    }
    for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << c.name << ": " << Quote(got);
  }
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  auto started = MakeChan<Unit>(1);
  auto ended = MakeChan<Unit>(1);
  auto srv = TestServer::StartTCP(MakeHandler([&](ResponseWriter& w, Request& r) {
    w.Write("streaming").error().Ignore();
    w.Flush().Ignore();
    started.TrySend(Unit{});
    bool done = false;
    Select(OnDone(r.ctx, [&] { done = true; }), OnRecv(RealClock().After(kSafety)));
    if (done) ended.TrySend(Unit{});
  }));
  ASSERT_TRUE(srv.ok());
  auto s = net::DialTCP(Background(), (*srv)->Address());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  ASSERT_TRUE(RecvWithin(started, kSafety));
  (*s)->Close().Ignore();
  EXPECT_TRUE(RecvWithin(ended, kSafety));
}

TEST(Server, ShutdownWaitsForAnswersUnderWay) {
  auto started = MakeChan<Unit>(1);
  auto release = MakeChan<Unit>();
  auto srv = TestServer::StartUnix(MakeHandler([&](ResponseWriter& w, Request&) {
    started.TrySend(Unit{});
    release.Recv();
    w.Write("done").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  std::string body;
  Task client = Go([&] {
    Client c((*srv)->NewTransport());
    auto resp = c.Get(Background(), (*srv)->URL() + "/slow");
    if (!resp) {
      body = resp.error().Message();
      return;
    }
    auto b = ReadAll(*(*resp)->body);
    body = b.ok() ? *b : b.error().Message();
  });
  ASSERT_TRUE(RecvWithin(started, kSafety));
  Error shutdown_err = New("not returned");
  Task sd = Go([&] { shutdown_err = (*srv)->server().Shutdown(Background()); });
  // Still waiting for the handler: Shutdown cannot have returned.
  bool returned = false;
  Select(OnRecv(sd.Done(), [&] { returned = true; }), Default());
  EXPECT_FALSE(returned);
  ASSERT_FALSE(release.Send(Unit{}));
  sd.Wait();
  client.Wait();
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  EXPECT_EQ(body, "done");
  EXPECT_FALSE(net::DialUnix(Background(), (*srv)->Address()).ok());  // no longer listening
}

}  // namespace
}  // namespace base::http
