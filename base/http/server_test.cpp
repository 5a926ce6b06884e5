#include "base/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/status.h"
#include "testing/httptest/testserver.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "base/task_internal.h"

namespace base::http {
namespace {

using ::testing::httptest::TestServer;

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
  } else if (p == "/badname") {
    w.Header().Add("Bad Name", "x");
    w.Header().Set("X-Good", "y");
    w.Write("ok").error().Ignore();
  } else if (p == "/late") {
    // What went out at WriteHeader stays; the handler still reads it.
    w.Header().Set("X-A", "1");
    w.WriteHeader(200);
    w.Header().Set("X-B", "2");
    w.Write(w.Header().Get("X-A") + w.Header().Get("X-B")).error().Ignore();
  } else if (p == "/framing-fields") {
    // Fields the framing decides, set by the handler in any case.
    w.Header().Set("date", "Mon, 01 Jan 2001 00:00:00 GMT");
    w.Header().Set("TRANSFER-ENCODING", "gzip");
    w.Header().Set("connection", "Close");
    w.Write("ok").error().Ignore();
  } else if (p == "/trailer-field") {
    w.Header().Set("trailer", "X-T");
    w.Write("ok").error().Ignore();
    w.Trailer().Set("X-T", "1");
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

// As Exchange, for requests the server may stop reading part-way: whatever
// arrived before the connection ended.
std::string ExchangeUntilClosed(const std::string& addr, const std::string& raw) {
  auto s = net::DialUnix(Background(), addr);
  if (!s) return "dial: " + s.error().Message();
  (*s)->Write(raw).error().Ignore();
  (*s)->CloseWrite().Ignore();
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n) break;
    got.append(buf, *n);
  }
  (*s)->Close().Ignore();
  return got;
}

// What is left to read on s until the peer closes it; closed by us after
// kSafety so a server that never closes cannot hang the test.
Result<std::string> ReadRest(const net::StreamPtr& s) {
  auto [ctx, cancel] = WithTimeout(Background(), kSafety);
  auto unhook = AfterFunc(ctx, [s] { s->Close().Ignore(); });
  auto all = ReadAll(*s);
  bool in_time = unhook();
  cancel();
  if (!in_time) return New("still open after the safety limit");
  return all;
}

TEST(Server, WritesTheWireFormat) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> want;     // in this order
    std::vector<std::string> absent;
  };
  std::string big;
  for (int i = 0; i < 15000; ++i) big.push_back(static_cast<char>('a' + i * 7 % 26));
  auto chunk = [&](int i) { return "1388\r\n" + big.substr(static_cast<size_t>(i) * 5000, 5000) + "\r\n"; };
  const std::vector<Case> cases = {
      {"short body gets a length", "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n\r\nhi"}, {"Transfer-Encoding"}},
      {"flush makes it chunked", "GET /flush HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}, {"Content-Length"}},
      {"handler's length kept", "GET /len HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 5\r\n", "\r\n\r\n12345"}, {}},
      {"HEAD has no body", "HEAD /hi HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 2\r\n"}, {"\r\n\r\nhi"}},
      {"HTTP/1.0 closes", "GET /hi HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "hi"}, {}},
      {"framing fields the handler set, in any case",
       "GET /framing-fields HTTP/1.1\r\nHost: x\r\n\r\nGET /hi HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Date: Mon, 01 Jan 2001 00:00:00 GMT\r\n", "Connection: close\r\n", "Content-Length: 2\r\n\r\nok"},
       {"Transfer-Encoding", "gzip", "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nDate:", "hi"}},
      {"a Trailer field makes the body chunked", "GET /trailer-field HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Trailer: X-T\r\n", "Transfer-Encoding: chunked\r\n", "\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n"},
       {"Content-Length"}},
      {"status and repeated fields", "GET /teapot HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 418 I'm a teapot\r\n", "X-Multi: a\r\nX-Multi: b\r\n", "Content-Length: 0\r\n"}, {}},
      {"a field whose name is no token is dropped", "GET /badname HTTP/1.1\r\nHost: x\r\n\r\n",
       {"X-Good: y\r\n", "\r\n\r\nok"}, {"Bad Name"}},
      {"changes after the status are not sent", "GET /late HTTP/1.1\r\nHost: x\r\n\r\n",
       {"X-A: 1\r\n", "Content-Length: 2\r\n", "\r\n\r\n12"}, {"X-B"}},
      {"not found", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain; charset=utf-8\r\n", "404 page not found\n"}, {}},
      {"chunked request with trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: tv\r\n\r\n",
       {"\r\n\r\nabcde|tv"}, {}},
      {"chunk extensions are ignored",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n0\r\n\r\n",
       {"\r\n\r\nabc|"}, {}},
      {"a bad chunk length fails the body read",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       {"read error|"}, {"abc"}},
      {"a chunk without its line end fails the body read",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       {"read error|"}, {}},
      {"a body cut short fails the body read", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       {"read error|"}, {}},
      {"pipelined requests answer in order",
       "GET /hi HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz",
       {"\r\n\r\nhi", "HTTP/1.1 200 OK\r\n", "\r\n\r\nxyz|"}, {}},
      {"pipelined request after a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: tv\r\n\r\n"
       "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n",
       {"\r\n\r\nabc|tv", "HTTP/1.1 200 OK\r\n", "\r\n\r\nhi"}, {}},
      {"pipelined request after large chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(0) + chunk(1) + chunk(2) +
           "0\r\n\r\nGET /hi HTTP/1.1\r\nHost: x\r\n\r\n",
       {big + "|", "HTTP/1.1 200 OK\r\n", "\r\n\r\nhi"}, {}},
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

// Each request has a trailer of its own: one a handler kept is neither
// cleared nor shared by the next request's, and a request without
// trailers sees none, whatever came before on the connection.
TEST(Server, TrailersStayWithTheirRequest) {
  std::shared_ptr<Header> kept;
  std::vector<std::string> seen;
  auto srv = TestServer::StartUnix(MakeHandler([&](ResponseWriter& w, Request& r) {
    ReadAll(*r.body).error().Ignore();
    std::string got = r.url.path + "=" + r.trailer->Get("X-T");
    if (r.url.path == "/keep") kept = r.trailer;
    if (r.url.path == "/after-keep") {
      got += kept && kept != r.trailer ? " apart" : " shared";
      got += " kept=" + (kept ? kept->Get("X-T") : "");
      kept = nullptr;
    }
    seen.push_back(got);
    w.Write("ok").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  auto chunked = [](const std::string& path, const std::string& t) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + t +
           "\r\n\r\n";
  };
  std::string get = "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string raw = chunked("/keep", "one") + "GET /after-keep HTTP/1.1\r\nHost: x\r\n\r\n" +
                    chunked("/t", "three") + get + get;
  Exchange((*srv)->Address(), raw);
  EXPECT_EQ(seen, (std::vector<std::string>{"/keep=one", "/after-keep= apart kept=one", "/t=three", "/plain=",
                                            "/plain="}));
}

// The same over TCP and a unix socket: the shared hang-up watcher must see
// the client go away on both.
class ServerOverBoth : public ::testing::TestWithParam<bool> {
 protected:
  Result<std::unique_ptr<TestServer>> Start(HandlerPtr h) {
    return GetParam() ? TestServer::StartUnix(std::move(h)) : TestServer::StartTCP(std::move(h));
  }
  Result<net::StreamPtr> Dial(const TestServer& srv) {
    return GetParam() ? net::DialUnix(Background(), srv.Address()) : net::DialTCP(Background(), srv.Address());
  }
};

// However its answer began to stream, a request ends when its client
// closes. The client first reads all that came, as one that follows a
// stream does: over TCP its close is then a bare FIN, no reset.
TEST_P(ServerOverBoth, RequestContextEndsWhenTheClientGoesAwayMidStream) {
  const std::string big(16 * 1024, 'x');  // more than the writer holds back
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&, Request&)> begin;  // starts the stream, then it goes quiet
    std::string last;  // how what the client reads up to then ends
  };
  auto read_body = [](Request& r) { ReadAll(*r.body).error().Ignore(); };
  const std::vector<Case> cases = {
      {"a piece, flushed", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       [&](ResponseWriter& w, Request&) {
         w.Write("streaming").error().Ignore();
         w.Flush().Ignore();
       },
       "streaming\r\n"},
      {"a piece, flushed, after the body", "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       [&](ResponseWriter& w, Request& r) {
         read_body(r);
         w.Write("streaming").error().Ignore();
         w.Flush().Ignore();
       },
       "streaming\r\n"},
      {"the head alone, flushed", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       [&](ResponseWriter& w, Request&) {
         w.WriteHeader(200);
         w.Flush().Ignore();
       },
       "\r\n\r\n"},
      {"a large first piece, unflushed", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       [&](ResponseWriter& w, Request&) { w.Write(big + "end").error().Ignore(); }, "end\r\n"},
      {"a large first piece, then flushed", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       [&](ResponseWriter& w, Request&) {
         w.Write(big + "end").error().Ignore();
         w.Flush().Ignore();
       },
       "end\r\n"},
      {"a large first piece of a known length", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       [&](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", std::to_string(2 * big.size()));
         w.Write(big + "end").error().Ignore();
       },
       "end"},
      {"a piece before the body is read", "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       [&](ResponseWriter& w, Request& r) {
         w.Write("streaming").error().Ignore();
         w.Flush().Ignore();
         read_body(r);
       },
       "streaming\r\n"},
  };
  for (const auto& c : cases) {
    auto started = MakeChan<Unit>(1);
    auto ended = MakeChan<Unit>(1);
    auto srv = Start(MakeHandler([&](ResponseWriter& w, Request& r) {
      c.begin(w, r);
      started.TrySend(Unit{});
      bool done = false;
      Select(OnDone(r.ctx, [&] { done = true; }), OnRecv(RealClock().After(kSafety)));
      if (done) ended.TrySend(Unit{});
    }));
    ASSERT_TRUE(srv.ok());
    auto s = Dial(**srv);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write(c.request).ok());
    ASSERT_TRUE(RecvWithin(started, kSafety)) << c.name;
    std::string got;
    char buf[4096];
    while (got.size() < c.last.size() || got.compare(got.size() - c.last.size(), c.last.size(), c.last) != 0) {
      auto n = (*s)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << c.name << ": " << got.substr(0, 300);
      got.append(buf, *n);
    }
    (*s)->Close().Ignore();
    EXPECT_TRUE(RecvWithin(ended, 10s)) << c.name;
  }
}

TEST_P(ServerOverBoth, KeepAliveRequestsAfterAWatchedHandlerStillArrive) {
  // The watch runs during each handler; it must neither eat the next
  // request's bytes nor end the next request's context.
  auto srv = Start(MakeHandler([](ResponseWriter& w, Request& r) {
    w.Write(r.ctx.Err() ? "ended" : r.url.path).error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  auto s = Dial(**srv);
  ASSERT_TRUE(s.ok());
  for (const std::string path : {"/a", "/b", "/c"}) {
    ASSERT_TRUE((*s)->Write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n" + path) == std::string::npos) {
      auto n = (*s)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << path << ": " << got;
      got.append(buf, *n);
    }
  }
  (*s)->Close().Ignore();
}

// A client that shuts its sending half once its request is out (as socat
// and many scripts do) has not gone: its request runs and gets its answer.
// One that then closes for good still ends a stream at once.
TEST_P(ServerOverBoth, AHalfCloseIsNoHangUp) {
  auto ended = MakeChan<Unit>(1);
  auto srv = Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    ReadAll(*r.body).error().Ignore();
    if (r.url.path == "/stream") {
      // Writes on, as an event stream does, until the request ends.
      for (auto until = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < until;) {
        w.Write("tick\n").error().Ignore();
        w.Flush().Ignore();
        bool done = false;
        Select(OnDone(r.ctx, [&] { done = true; }), OnRecv(RealClock().After(20ms)));
        if (done) {
          ended.TrySend(Unit{});
          return;
        }
      }
      return;
    }
    // Long enough for the watcher to have seen the half-close.
    bool done = false;
    Select(OnDone(r.ctx, [&] { done = true; }), OnRecv(RealClock().After(200ms)));
    w.Write(done ? "ended" : "alive").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body of known length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"a chunked body", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"closing after its answer", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto s = Dial(**srv);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write(c.request).ok());
    ASSERT_FALSE((*s)->CloseWrite());
    auto got = ReadRest(*s);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_NE(got->find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.name << ": " << *got;
    EXPECT_NE(got->find("\r\n\r\nalive"), std::string::npos) << c.name << ": " << *got;
    (*s)->Close().Ignore();
  }
  // Half-closed, then gone for good: the stream's request ends.
  auto s = Dial(**srv);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  ASSERT_FALSE((*s)->CloseWrite());
  std::string got;
  char buf[4096];
  while (got.find("tick") == std::string::npos) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << got;
    got.append(buf, *n);
  }
  (*s)->Close().Ignore();
  EXPECT_TRUE(RecvWithin(ended, kSafety));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerOverBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

// Writes one request for /hi and reads up to its answer's body.
std::string AskHi(net::Stream& s) {
  if (!s.Write("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n").ok()) return "write failed";
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nhi") == std::string::npos) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) return "read: " + n.error().Message();
    got.append(buf, *n);
  }
  return "hi";
}

// Waits until no more than n tasks run: the server's connection tasks have
// handed their idle connections to the watcher.
bool TasksDropTo(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (RunningTasks() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Server, SurvivesAConnectionWhoseTaskCannotStart) {
  auto srv = TestServer::StartUnix(MakeHandler(Handlers));
  ASSERT_TRUE(srv.ok());
  size_t base = RunningTasks();
  auto first = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(AskHi(**first), "hi");
  ASSERT_TRUE(TasksDropTo(base));
  // No task left: a new connection is closed, while the kept one, which
  // waits without a task, is still served.
  size_t old = SetTaskLimit(RunningTasks());
  auto second = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(AskHi(**second), "hi");
  EXPECT_EQ(AskHi(**first), "hi");
  SetTaskLimit(old);
  (*first)->Close().Ignore();
  (*second)->Close().Ignore();
  auto third = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(AskHi(**third), "hi");
  EXPECT_EQ(AskHi(**third), "hi");
  (*third)->Close().Ignore();
}

// Reads one answer off s up to the end of its head and then to the end of
// its body's framing; what came, raw.
std::string RawAnswer(net::Stream& s, const std::string& body_end) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.find(body_end, got.find("\r\n\r\n")) == std::string::npos) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) return got;
    got.append(buf, *n);
  }
  return got;
}

// The body's last bytes written as such: an answer whose head has not left
// goes whole with its length; one already streaming ends its chunks with
// them; nothing may follow them.
TEST(Server, TheLastPieceOfABodyEndsTheAnswer) {
  const std::string big(8000, 'b');
  auto srv = TestServer::StartUnix(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/hi") {
      (void)w.Write("hi");
    } else if (r.url.path == "/whole") {
      (void)w.WriteLast(big.data(), big.size());
    } else {
      (void)w.Write(std::string(5000, 'a'));
      w.Flush().Ignore();
      (void)w.WriteLast(big.data(), big.size());
      w.Header().Set("X-Late", "1");
      EXPECT_FALSE(w.Write("more").ok());
    }
  }));
  ASSERT_TRUE(srv.ok());
  auto c = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  std::string whole = RawAnswer(**c, big);
  EXPECT_NE(whole.find("Content-Length: 8000\r\n"), std::string::npos) << whole.substr(0, 200);
  EXPECT_EQ(whole.find("chunked"), std::string::npos);
  ASSERT_TRUE((*c)->Write("GET /streamed HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  std::string streamed = RawAnswer(**c, "\r\n0\r\n\r\n");
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked"), std::string::npos) << streamed.substr(0, 200);
  EXPECT_NE(streamed.find("1388\r\n" + std::string(5000, 'a') + "\r\n1f40\r\n" + big + "\r\n0\r\n\r\n"),
            std::string::npos);
  // The connection carries the next call.
  EXPECT_EQ(AskHi(**c), "hi") << "kept";
  (*c)->Close().Ignore();
}

// Threads of this process now.
int ProcessThreads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  std::fclose(f);
  return n;
}

// A burst of new connections, each asking at once for an answer that takes
// a while, is served by the serving pool's fixed set of threads, not by a
// thread for each; every one of them gets its answer.
TEST(Server, ABurstOfNewConnectionsIsServedByAFixedSetOfThreads) {
  auto srv = TestServer::StartUnix(MakeHandler([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(20ms);
    w.Write("hi").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  // However slow the machine, no answer here is long work.
  Duration old = base::detail::SetLongWork(5min);
  const int before = ProcessThreads();
  constexpr int kConns = 300;
  std::vector<net::StreamPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    auto s = net::DialUnix(Background(), (*srv)->Address());
    ASSERT_TRUE(s.ok());
    conns.push_back(*s);
  }
  for (auto& s : conns) ASSERT_TRUE(s->Write("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  std::atomic<bool> done{false};
  std::atomic<int> most{before};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), ProcessThreads());
      std::this_thread::sleep_for(1ms);
    }
  });
  int answered = 0;
  for (auto& s : conns) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nhi") == std::string::npos) {
      auto n = s->Read(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
    }
    answered += got.find("\r\n\r\nhi") != std::string::npos;
  }
  done = true;
  sampler.join();
  EXPECT_EQ(answered, kConns);
  base::detail::SetLongWork(old);
  // The set, the sampler, and slack for the process's own timers.
  EXPECT_LE(most.load() - before, static_cast<int>(base::detail::ServingThreads()) + 8)
      << most.load() << " threads at most, " << before << " before";
  for (auto& s : conns) s->Close().Ignore();
}

// The neighbour: answers that stream for as long as the client stays (a
// followed log) hold a thread each, more of them than the fixed set, and a
// short call made meanwhile is still answered.
TEST(Server, StreamingAnswersBeyondTheSetDoNotHoldUpShortCalls) {
  auto release = MakeChan<Unit>();
  auto srv = TestServer::StartUnix(MakeHandler([release](ResponseWriter& w, Request& r) {
    if (r.url.path == "/follow") {
      w.Write("streaming").error().Ignore();
      w.Flush().Ignore();
      Select(OnRecv(release), OnDone(r.ctx));
      return;
    }
    w.Write("hi").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  const int streams = static_cast<int>(base::detail::ServingThreads()) + 4;
  std::vector<net::StreamPtr> followers;
  for (int i = 0; i < streams; ++i) {
    auto s = net::DialUnix(Background(), (*srv)->Address());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write("GET /follow HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    followers.push_back(*s);
  }
  for (auto& s : followers) {
    std::string got;
    char buf[4096];
    while (got.find("streaming") == std::string::npos) {
      auto n = s->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << got;
      got.append(buf, *n);
    }
  }
  auto c = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(AskHi(**c), "hi");
  release.Close().Ignore();
  (*c)->Close().Ignore();
  for (auto& s : followers) s->Close().Ignore();
}

TEST(Server, IdleKeptConnectionsHoldNoTaskAndWakeForTheirNextRequest) {
  auto srv = TestServer::StartUnix(MakeHandler(Handlers));
  ASSERT_TRUE(srv.ok());
  size_t base = RunningTasks();
  std::vector<net::StreamPtr> conns;
  for (int i = 0; i < 50; ++i) {
    auto s = net::DialUnix(Background(), (*srv)->Address());
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(AskHi(**s), "hi");
    conns.push_back(*s);
  }
  EXPECT_TRUE(TasksDropTo(base));
  // Back-to-back requests, and one split across two writes while parked.
  for (auto& s : conns) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AskHi(*s), "hi");
  }
  ASSERT_TRUE(conns[0]->Write("GET /hi HTTP/1.1\r\n").ok());
  ASSERT_TRUE(TasksDropTo(base));  // the half head waits on the watcher
  ASSERT_TRUE(conns[0]->Write("Host: x\r\n\r\n").ok());
  char buf[4096];
  std::string got;
  while (got.find("\r\n\r\nhi") == std::string::npos) {
    auto n = conns[0]->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  // Clients that hang up while parked are forgotten; the rest are closed
  // by Shutdown, which does not wait for idle connections.
  for (size_t i = 0; i < conns.size(); i += 2) conns[i]->Close().Ignore();
  auto [ctx, cancel] = WithTimeout(Background(), kSafety);
  EXPECT_FALSE((*srv)->server().Shutdown(ctx));
  cancel();
  for (size_t i = 1; i < conns.size(); i += 2) {
    auto rest = ReadRest(conns[i]);
    EXPECT_TRUE(rest.ok() && rest->empty());
    conns[i]->Close().Ignore();
  }
}

// Connections that have sent nothing yet, or half a head, wait on the
// watcher and hold no task; each is served once its head is whole.
TEST(Server, NewConnectionsAndHalfHeadsHoldNoTask) {
  auto srv = TestServer::StartUnix(MakeHandler(Handlers));
  ASSERT_TRUE(srv.ok());
  size_t base = RunningTasks();
  std::vector<net::StreamPtr> silent, half;
  for (int i = 0; i < 100; ++i) {
    auto s = net::DialUnix(Background(), (*srv)->Address());
    ASSERT_TRUE(s.ok());
    silent.push_back(*s);
    auto h = net::DialUnix(Background(), (*srv)->Address());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE((*h)->Write("GET /hi HTTP/1.1\r\nHo").ok());
    half.push_back(*h);
  }
  // A third piece of one head, in between.
  ASSERT_TRUE(half[0]->Write("st: x\r").ok());
  // Before, each held a task until its head was whole: 200 more.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (RunningTasks() > base && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_LE(RunningTasks(), base);
  for (size_t i = 0; i < half.size(); ++i) {
    ASSERT_TRUE(half[i]->Write(i == 0 ? "\n\r\n" : "st: x\r\n\r\n").ok());
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nhi") == std::string::npos) {
      auto n = half[i]->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << i << ": " << got;
      got.append(buf, *n);
    }
    EXPECT_EQ(AskHi(*silent[i]), "hi") << i;
  }
  for (auto& s : silent) s->Close().Ignore();
  for (auto& s : half) s->Close().Ignore();
}

// A stream the shared watcher cannot see: its connection waits for the
// next request in a read on its own task.
class OpaqueStream final : public net::Stream {
 public:
  explicit OpaqueStream(net::StreamPtr s) : s_(std::move(s)) {}
  using Stream::Write;
  Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  Result<size_t> Write(const char* p, size_t n) override { return s_->Write(p, n); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override { return s_->Close(); }

 private:
  net::StreamPtr s_;
};

class OpaqueListener final : public net::Listener {
 public:
  explicit OpaqueListener(net::ListenerPtr l) : l_(std::move(l)) {}
  Result<net::StreamPtr> Accept(const Context& ctx) override {
    auto s = l_->Accept(ctx);
    if (!s) return s.error();
    return net::StreamPtr(std::make_shared<OpaqueStream>(*s));
  }
  Error Close() override { return l_->Close(); }
  std::string Address() const override { return l_->Address(); }

 private:
  net::ListenerPtr l_;
};

TEST(Server, ClosesAConnectionIdlePastItsTimeOut) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "stream without a watch" : "socket stream");
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    net::ListenerPtr lp = *l;
    if (opaque) lp = std::make_shared<OpaqueListener>(lp);
    auto srv = TestServer::Start(MakeHandler(Handlers), lp, false);
    // Long enough that a loaded machine's gap between two requests is not idleness.
    srv->server().SetIdleTimeout(1s);
    auto s = net::DialTCP(Background(), srv->Address());
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(AskHi(**s), "hi");
    ASSERT_EQ(AskHi(**s), "hi");
    auto t0 = std::chrono::steady_clock::now();
    auto rest = ReadRest(*s);  // ends when the server closes it
    EXPECT_TRUE(rest.ok() && rest->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    (*s)->Close().Ignore();
  }
}

// A head must be whole within the header time-out of a new connection, or
// of a kept one's first bytes; a kept connection's wait for its next
// request is no head time.
TEST(Server, ClosesAConnectionWhoseHeadIsNotWholeInTime) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "stream without a watch" : "socket stream");
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    net::ListenerPtr lp = *l;
    if (opaque) lp = std::make_shared<OpaqueListener>(lp);
    auto srv = TestServer::Start(MakeHandler(Handlers), lp, false);
    srv->server().SetHeaderTimeout(300ms);
    auto kept = net::DialTCP(Background(), srv->Address());
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(AskHi(**kept), "hi");
    struct Case {
      std::string name;
      std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a head", "GET /hi HTTP/1.1\r\nHost"},
    };
    for (const auto& c : cases) {
      auto s = net::DialTCP(Background(), srv->Address());
      ASSERT_TRUE(s.ok());
      auto t0 = std::chrono::steady_clock::now();
      if (!c.sent.empty()) ASSERT_TRUE((*s)->Write(c.sent).ok());
      auto rest = ReadRest(*s);  // ends when the server closes it
      EXPECT_TRUE(rest.ok() && rest->empty()) << c.name;
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms) << c.name;
      (*s)->Close().Ignore();
    }
    // Kept idle past the header time-out: still served.
    EXPECT_EQ(AskHi(**kept), "hi");
    if (!opaque) {
      // A kept connection's next head, begun and never ended.
      ASSERT_TRUE((*kept)->Write("GET /hi HTTP/1.1\r\n").ok());
      auto rest = ReadRest(*kept);
      EXPECT_TRUE(rest.ok() && rest->empty());
    }
    (*kept)->Close().Ignore();
  }
}

// Requests the client got wrong are answered 400, whatever the handler
// made of the body it could not read; the handler's own answers stay.
TEST(Server, AnswersBrokenRequestsWith400) {
  auto srv = TestServer::StartUnix(MakeHandler([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    if (r.url.path == "/fail") {
      w.WriteHeader(500);
      return;
    }
    if (!body) {
      // What handlers do with a read that failed: a server error, or their own.
      w.WriteHeader(r.url.path == "/picky" ? 422 : 500);
      w.Write("read: " + body.error().Message()).error().Ignore();
      return;
    }
    w.Write("read " + std::to_string(body->size())).error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const std::string post = "POST /read HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string big(300 * 1024, 'b');
  const std::vector<Case> cases = {
      {"a bad chunk size", chunked + "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"a chunk without its end", chunked + "3\r\nabcdef\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"a chunked body cut mid-chunk", chunked + "a\r\nabc", "HTTP/1.1 400 "},
      {"a chunked body cut before its last chunk", chunked + "3\r\nabc\r\n", "HTTP/1.1 400 "},
      {"a body shorter than its length", post + "Content-Length: 10\r\n\r\nabc", "HTTP/1.1 400 "},
      {"a large body shorter than its length",
       post + "Content-Length: " + std::to_string(2 * big.size()) + "\r\n\r\n" + big, "HTTP/1.1 400 "},
      {"a request line cut short", "GET /read HTT", "HTTP/1.1 400 "},
      {"a head cut short", "GET /read HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 "},
      {"the handler's own answer to a bad body",
       "POST /picky HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 422 "},
      {"a server error of the handler's own", "POST /fail HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 500 "},
      {"a whole body", post + "Content-Length: 3\r\n\r\nabc", "read 3"},
  };
  for (const auto& c : cases) {
    std::string got = ExchangeUntilClosed((*srv)->Address(), c.request);
    EXPECT_TRUE(got.rfind(c.want, 0) == 0 || got.find("\r\n\r\n" + c.want) != std::string::npos)
        << c.name << ": " << got.substr(0, 300);
    if (c.want == "HTTP/1.1 400 ") EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
  }
}

TEST(Server, AnswersOverlongRequestsAndKeepsServing) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/containers/{id}/json", [](ResponseWriter& w, Request& r) {
    w.Write("id of " + std::to_string(Vars(r)["id"].size())).error().Ignore();
  });
  router->HandleFunc("/files/{name:[a-z]+}", [](ResponseWriter& w, Request&) { w.Write("file").error().Ignore(); });
  auto srv = TestServer::StartUnix(router);
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const std::string mega(1'000'000, 'a');
  const std::vector<Case> cases = {
      {"a million-character segment in a plain variable", "GET /containers/" + mega + "/json HTTP/1.1\r\nHost: x\r\n\r\n",
       "id of 1000000"},
      {"a million-character segment nothing matches", "GET /" + mega + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 "},
      {"a million-character segment in a pattern variable", "GET /files/" + mega + "1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 "},
      {"a request line longer than a head may be",
       "GET /" + std::string(2'000'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"header fields longer than a head may be",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2'000'000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    std::string got = ExchangeUntilClosed((*srv)->Address(), c.request);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got.substr(0, 200);
    // Still serving.
    std::string ok = Exchange((*srv)->Address(), "GET /containers/x/json HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ok.find("id of 1"), std::string::npos) << c.name << ": " << ok.substr(0, 200);
  }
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
