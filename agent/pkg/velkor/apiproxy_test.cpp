// The reverse proxy between a client and the stand-in engine, dialed through
// a local engine dialer: headers both ways, streamed answers, protocol
// switches with half-closes, and the answers the proxy makes on failure.
#include "agent/pkg/velkor/apiproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/task.h"
#include "testing/engineserver/server.h"
#include "testing/httptest/recorder.h"

namespace agent::velkor {
namespace {

namespace es = ::testing::engineserver;

// A stream that counts its closes into a shared counter.
class CountedStream : public base::net::Stream {
 public:
  CountedStream(base::net::StreamPtr s, std::shared_ptr<std::atomic<int>> closed)
      : s_(std::move(s)), closed_(std::move(closed)) {}
  using Stream::Write;
  base::Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  base::Result<size_t> Write(const char* p, size_t n) override { return s_->Write(p, n); }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Error Close() override {
    if (!once_.exchange(true)) ++*closed_;
    return s_->Close();
  }

 private:
  base::net::StreamPtr s_;
  std::shared_ptr<std::atomic<int>> closed_;
  std::atomic<bool> once_{false};
};

// A connection that ends under the call once the call is out: every read
// fails with the error given, as a tunnel gone under it reports.
class CutStream : public base::net::Stream {
 public:
  CutStream(base::net::StreamPtr s, base::Error cut) : s_(std::move(s)), cut_(std::move(cut)) {}
  using Stream::Write;
  base::Result<size_t> Read(char*, size_t) override { return cut_; }
  base::Result<size_t> Write(const char* p, size_t n) override { return s_->Write(p, n); }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Error Close() override { return s_->Close(); }

 private:
  base::net::StreamPtr s_;
  base::Error cut_;
};

// Counts dials and closes, and can be told to fail or to cut its streams.
class CountingDialer : public tunnel::VelkorDialer {
 public:
  explicit CountingDialer(std::shared_ptr<tunnel::VelkorDialer> inner) : inner_(std::move(inner)) {}
  base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) override {
    ++dials;
    if (fail) return fail;
    auto s = inner_->DialVelkor(ctx);
    if (!s) return s.error();
    if (cut) return base::net::StreamPtr(std::make_shared<CutStream>(*s, cut));
    return base::net::StreamPtr(std::make_shared<CountedStream>(*s, closed));
  }
  std::atomic<int> dials{0};
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  base::Error fail;
  base::Error cut;

 private:
  std::shared_ptr<tunnel::VelkorDialer> inner_;
};

struct Raw {
  std::string head;
  std::string rest;  // bytes after the head
  base::net::StreamPtr conn;
};

class APIProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engine_ = std::move(*s);
    auto d = tunnel::NewLocalVelkorDialer(engine_->Host());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dialer_ = std::make_shared<CountingDialer>(*d);
    std::tie(life_, end_life_) = base::WithCancel(base::Background());
    logs_ = std::make_shared<logs::RecordingHandler>(logs::Level::Trace);
    server_ = std::make_unique<base::http::Server>(NewAPIProxy(life_, dialer_, "lease-1", logs::Slog(logs_)));
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    addr_ = (*l)->Address();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
  }
  void TearDown() override {
    end_life_();
    if (server_) server_->Close().Ignore();
    serving_.Wait();
    if (routed_) routed_->Close().Ignore();
    routed_serving_.Wait();
  }

  // A second agent address where a route middleware for GET /_ping stands
  // in front of the same proxy: the proxy answers as its round tripper.
  std::string RoutedAddress() {
    if (!routed_) {
      auto pass = NewAPIMiddleware(Route("GET", "/_ping"),
                                   [](const RequestPtr& req, const RoundTripperPtr& next) { return next->RoundTrip(req); });
      routed_ = std::make_unique<base::http::Server>(pass(NewAPIProxy(life_, dialer_, "lease-1", logs::Slog(logs_))));
      auto l = base::net::ListenTCP("127.0.0.1:0");
      if (!l) return "";
      routed_addr_ = (*l)->Address();
      routed_serving_ = base::Go([this, l = *l] { routed_->Serve(l).Ignore(); });
    }
    return routed_addr_;
  }

  // Sends request text as it stands and reads the answer's head.
  Raw Send(const std::string& text, const std::string& to = "") {
    Raw out;
    auto c = base::net::DialTCP(base::Background(), to.empty() ? addr_ : to);
    if (!c) return {"dial: " + c.error().Message()};
    out.conn = *c;
    if (!out.conn->Write(text)) return {"write failed"};
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = out.conn->Read(buf, sizeof buf);
      if (!n) return {"read: " + n.error().Message() + " after " + got};
      got.append(buf, *n);
    }
    size_t end = got.find("\r\n\r\n") + 4;
    out.head = got.substr(0, end);
    out.rest = got.substr(end);
    return out;
  }

  static std::string ReadRest(Raw& r) {
    auto all = base::ReadAll(*r.conn);
    return r.rest + (all ? *all : "");
  }

  bool Logged(const std::string& msg) const {
    for (const auto& rec : logs_->Records())
      if (rec.message == msg) return true;
    return false;
  }

  std::unique_ptr<es::Server> engine_;
  std::shared_ptr<CountingDialer> dialer_;
  base::Context life_;
  base::CancelFunc end_life_;
  std::shared_ptr<logs::RecordingHandler> logs_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  std::string addr_;
  std::unique_ptr<base::http::Server> routed_;
  base::Task routed_serving_;
  std::string routed_addr_;
};

bool HasField(const std::string& head, const std::string& field) {
  return head.find("\r\n" + field + ":") != std::string::npos;
}

TEST_F(APIProxyTest, EngineAnswersOfAnyStatusCarryTheLeaseIDInPlaceOfTheEngines) {
  auto a = es::JSON(200, R"({"Id":"abc"})");
  a.header.Set("X-Qxc-Lease-Id", "engine-said");
  a.header.Set("Api-Version", "1.44");
  engine_->Reply("GET", "/containers/{id}/json", a);
  engine_->Reply("DELETE", "/containers/{id}", es::ErrorJSON(404, "No such container: x"));

  auto ok = Send("GET /v1.44/containers/abc/json?size=1 HTTP/1.1\r\nHost: agent\r\n\r\n");
  EXPECT_NE(ok.head.find("HTTP/1.1 200"), std::string::npos) << ok.head;
  EXPECT_NE(ok.head.find("\r\nX-Qxc-Lease-Id: lease-1\r\n"), std::string::npos) << ok.head;
  EXPECT_EQ(ok.head.find("engine-said"), std::string::npos) << ok.head;
  EXPECT_NE(ok.head.find("\r\nApi-Version: 1.44\r\n"), std::string::npos) << ok.head;

  auto gone = Send("DELETE /containers/x HTTP/1.1\r\nHost: agent\r\n\r\n");
  EXPECT_NE(gone.head.find("HTTP/1.1 404"), std::string::npos) << gone.head;
  EXPECT_NE(gone.head.find("\r\nX-Qxc-Lease-Id: lease-1\r\n"), std::string::npos) << gone.head;

  auto reqs = engine_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1.44/containers/abc/json");
  EXPECT_EQ(reqs[0].raw_query, "size=1");
  EXPECT_EQ(reqs[0].host, "agent");
  EXPECT_TRUE(Logged("Velkor request"));
}

TEST_F(APIProxyTest, HopHeadersStayBehindAndTheClientAddressIsForwarded) {
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  auto a = Send(
      "GET /_ping HTTP/1.1\r\nHost: agent\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
      "Te: trailers, deflate\r\nX-Forwarded-For: 10.0.0.9\r\nX-Kept: yes\r\n\r\n");
  EXPECT_NE(a.head.find("HTTP/1.1 200"), std::string::npos) << a.head;
  auto reqs = engine_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].header;
  EXPECT_FALSE(h.Has("User-Agent"));
  EXPECT_FALSE(h.Has("X-Hop"));
  EXPECT_FALSE(h.Has("Keep-Alive"));
  EXPECT_NE(h.Get("Connection"), "close");
  EXPECT_EQ(h.Get("Te"), "trailers");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(h.Get("X-Kept"), "yes");
}

// The engine gets the client's fields less the hop ones, with the client's
// address added to X-Forwarded-For where it has one; the client's request
// keeps its header as it came, for whoever reads it after the proxy.
TEST_F(APIProxyTest, TheEngineGetsItsOwnHeaderAndTheClientsStaysAsItCame) {
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string forwarded;  // what the engine gets; "" for none
    bool hop_dropped;
  } cases[] = {
      {"unix client", "@", {{"X-Kept", "yes"}}, "", false},
      {"tcp client", "10.1.2.3:5000", {{"X-Kept", "yes"}}, "10.1.2.3", false},
      {"tcp client behind a proxy", "10.1.2.3:5000", {{"X-Kept", "yes"}, {"X-Forwarded-For", "10.0.0.9"}},
       "10.0.0.9, 10.1.2.3", false},
      {"hop fields", "10.1.2.3:5000", {{"X-Kept", "yes"}, {"Connection", "X-Hop"}, {"X-Hop", "1"}}, "10.1.2.3", true},
      {"hop fields, unix client", "@", {{"Keep-Alive", "5"}, {"X-Kept", "yes"}}, "", true},
  };
  auto proxy = NewAPIProxy(life_, dialer_, "lease-1", logs::Slog(logs_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->ClearRequests();
    base::http::Request r;
    r.method = "GET";
    r.url.path = "/_ping";
    r.host = "agent";
    r.remote_addr = c.remote;
    r.body = base::http::EmptyBody();
    r.ctx = base::Background();
    for (const auto& [k, v] : c.fields) r.header.Add(k, v);
    const base::http::Header before = r.header;
    ::testing::httptest::ResponseRecorder rec;
    proxy->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.sent_header().Get(kLeaseIDHeader), "lease-1");
    EXPECT_TRUE(r.header == before);
    auto reqs = engine_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& h = reqs[0].header;
    EXPECT_EQ(h.Get("X-Kept"), "yes");
    EXPECT_EQ(h.Get("X-Forwarded-For"), c.forwarded);
    EXPECT_EQ(h.Has("X-Forwarded-For"), !c.forwarded.empty());
    if (c.hop_dropped) {
      EXPECT_FALSE(h.Has("X-Hop"));
      EXPECT_FALSE(h.Has("Keep-Alive"));
    }
  }
}

// The engine's request borrows the client's fields for the exchange: the
// engine gets the call as it came, and the client's request has every field
// back afterwards, whether the call went through or failed.
TEST_F(APIProxyTest, TheClientsRequestComesBackAsItCameWhateverTheOutcome) {
  engine_->Reply("POST", "/containers/{id}/stop", es::Answer{.status = 204});
  struct Case {
    const char* name;
    std::string body;
    std::string remote;
    bool engine_down;
    int status;
  } cases[] = {
      // First, while the proxy has no engine connection to reuse.
      {"engine down", "{}", "@", true, 502},
      {"empty body", "", "@", false, 204},
      {"body", "{}", "@", false, 204},
      {"header changed for the engine", "", "10.1.2.3:5000", false, 204},
  };
  auto proxy = NewAPIProxy(life_, dialer_, "lease-1", logs::Slog(logs_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->ClearRequests();
    dialer_->fail = c.engine_down ? base::New("no engine") : base::Error();
    base::http::Request r;
    r.method = "POST";
    auto target = base::http::ParseRequestTarget("/v1.44/containers/abc/stop?t=3");
    ASSERT_TRUE(target.ok());
    r.url = *target;
    r.proto = "HTTP/1.0";
    r.proto_major = 1;
    r.proto_minor = 0;
    r.host = "agent";
    r.remote_addr = c.remote;
    r.body = base::http::StringBody(c.body);
    r.content_length = static_cast<int64_t>(c.body.size());
    r.trailer = std::make_shared<base::http::Header>();
    r.ctx = base::Background();
    r.header.Add("X-Forwarded-For", "10.0.0.9");
    const base::http::Request before = r;
    ::testing::httptest::ResponseRecorder rec;
    proxy->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(r.method, before.method);
    EXPECT_TRUE(r.url == before.url) << r.url.String();
    EXPECT_EQ(r.proto, before.proto);
    EXPECT_EQ(r.host, before.host);
    EXPECT_EQ(r.body, before.body);
    EXPECT_EQ(r.content_length, before.content_length);
    EXPECT_EQ(r.trailer, before.trailer);
    EXPECT_TRUE(r.header == before.header);
    if (c.engine_down) continue;
    auto reqs = engine_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1.44/containers/abc/stop");
    EXPECT_EQ(reqs[0].raw_query, "t=3");
    EXPECT_EQ(reqs[0].host, "agent");
    EXPECT_EQ(reqs[0].body, c.body);
  }
  dialer_->fail = base::Error();
}

TEST_F(APIProxyTest, AnAttachSwitchRelaysBothWaysWithHalfClose) {
  auto route = engine_->Upgrade("POST", "/containers/{id}/attach",
                                {.header = [] {
                                  base::http::Header h;
                                  h.Set("Content-Type", "application/vnd.velkor.raw-stream");
                                  return h;
                                }()});
  auto a = Send("POST /v1.44/containers/c1/attach?stream=1 HTTP/1.1\r\nHost: agent\r\nConnection: Upgrade\r\n"
                "Upgrade: tcp\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(a.head.find("HTTP/1.1 101"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("\r\nX-Qxc-Lease-Id: lease-1\r\n"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("\r\nContent-Type: application/vnd.velkor.raw-stream\r\n"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("\r\nUpgrade: tcp\r\n"), std::string::npos) << a.head;
  EXPECT_FALSE(HasField(a.head, "Content-Length")) << a.head;
  EXPECT_EQ(a.head.find("close"), std::string::npos) << a.head;

  auto up = route->Next();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto engine_side = up->conn;
  // Engine to client.
  ASSERT_FALSE(engine_side->Write(std::string_view("out-1")).error());
  std::string got = a.rest;
  char buf[64];
  while (got.size() < 5) {
    auto n = a.conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "out-1");
  // Client to engine, then the client half-closes: the engine reads the end
  // while its output still reaches the client.
  ASSERT_FALSE(a.conn->Write(std::string_view("in-1")).error());
  ASSERT_FALSE(a.conn->CloseWrite());
  auto in = base::ReadAll(*engine_side);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(*in, "in-1");
  ASSERT_FALSE(engine_side->Write(std::string_view("out-2")).error());
  ASSERT_FALSE(engine_side->CloseWrite());
  auto rest = base::ReadAll(*a.conn);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, "out-2");
  engine_side->Close().Ignore();
}

TEST_F(APIProxyTest, ASwitchToAnotherProtocolIsA502) {
  engine_->Handle("POST", "/containers/{id}/attach", [](base::http::ResponseWriter& w, base::http::Request&) {
    auto c = w.Hijack();
    if (!c) return;
    (void)(*c)->Write(std::string_view("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"));
    (void)(*c)->Close();
  });
  auto a = Send("POST /containers/c1/attach HTTP/1.1\r\nHost: agent\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
                "Content-Length: 0\r\n\r\n");
  EXPECT_NE(a.head.find("HTTP/1.1 502"), std::string::npos) << a.head;
  EXPECT_FALSE(HasField(a.head, "X-Qxc-Lease-Id")) << a.head;
  EXPECT_TRUE(Logged("Proxy request failed"));
}

// A client shows the message of an error answer (the docker CLI's "Error
// response from daemon: ..."): an engine that cannot be reached is named
// with the reason, as the engine API gives its own errors.
TEST_F(APIProxyTest, FailuresTheProxyAnswersCarryNoLeaseIDAndTheErrorAsJSON) {
  struct Case {
    std::string name;
    base::Error dial_error;
    int status;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"cancelled", base::Wrap(base::ErrCanceled(), "dial velkor"), 410, false},
      {"end of stream", base::Wrap(base::ErrEOF(), "ssh: channel"), 503, false},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "dial velkor"), 502, true},
      {"refused", base::New("dial unix /var/run/velkor.sock: connect: no such file or directory"), 502, true},
  };
  // Served, and answered as a round trip behind a route middleware.
  for (const std::string& to : {std::string(), RoutedAddress()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (to.empty() ? " served" : " behind a route"));
      logs_->Clear();
      dialer_->fail = c.dial_error;
      auto a = Send("GET /_ping HTTP/1.1\r\nHost: agent\r\n\r\n", to);
      EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << a.head;
      EXPECT_FALSE(HasField(a.head, "X-Qxc-Lease-Id")) << a.head;
      const std::string want = R"({"message":")" + c.dial_error.Message() + "\"}\n";
      EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos)
          << a.head;
      EXPECT_NE(a.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << a.head;
      // As much as the head announces, and no more: the connection stays open.
      size_t length = 0;
      if (size_t at = a.head.find("\r\nContent-Length: "); at != std::string::npos)
        length = std::stoul(a.head.substr(at + 18));
      std::string body = a.rest;
      char buf[512];
      while (body.size() < length) {
        auto n = a.conn->Read(buf, sizeof buf);
        if (!n) break;
        body.append(buf, *n);
      }
      EXPECT_EQ(body, want);
      EXPECT_EQ(Logged("Proxy request failed"), c.warned);
    }
  }
  // Once the engine is there, the answer behind the route carries the id.
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  dialer_->fail = base::Error();
  auto ok = Send("GET /_ping HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n", RoutedAddress());
  EXPECT_EQ(ok.head.substr(0, 12), "HTTP/1.1 200") << ok.head;
  EXPECT_NE(ok.head.find("\r\nX-Qxc-Lease-Id: lease-1\r\n"), std::string::npos) << ok.head;
  EXPECT_EQ(ReadRest(ok), "OK");
}

// The engine connection ends under a call that waits for its answer, the
// client still there: a gateway failure that says so, not the 410 of a
// client that left. A client that has left still gets the 410.
TEST_F(APIProxyTest, AConnectionThatEndsUnderACallIsAGatewayFailureThatSaysSo) {
  struct Case {
    std::string name;
    base::Error cut;
    int status;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"ended by its context", base::Wrap(base::ErrCanceled(), "ssh: channel"), 502, true},
      {"end of stream", base::ErrEOF(), 503, false},
      {"closed", base::net::ErrClosed(), 502, true},
  };
  for (const std::string& to : {std::string(), RoutedAddress()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (to.empty() ? " served" : " behind a route"));
      logs_->Clear();
      dialer_->cut = c.cut;
      auto a = Send("GET /_ping HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n", to);
      EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << a.head;
      EXPECT_FALSE(HasField(a.head, "X-Qxc-Lease-Id")) << a.head;
      EXPECT_EQ(ReadRest(a), R"({"message":"the connection to the worker ended: )" + c.cut.Message() + "\"}\n");
      EXPECT_EQ(Logged("Proxy request failed"), c.warned);
    }
  }

  dialer_->cut = base::Error();
  auto [gone, leave] = base::WithCancel(base::Background());
  leave();
  auto req = base::http::NewRequest(gone, "GET", "http://agent/_ping", nullptr);
  ASSERT_TRUE(req.ok());
  ::testing::httptest::ResponseRecorder rec;
  NewAPIProxy(life_, dialer_, "lease-1", logs::Slog(logs_))->ServeHTTP(rec, **req);
  EXPECT_EQ(rec.status(), 410);
}

TEST_F(APIProxyTest, AFollowedLogStreamArrivesChunkByChunk) {
  auto route = engine_->Stream("GET", "/containers/{id}/logs", es::Text(200, ""));
  auto a = Send("GET /containers/c1/logs?follow=1 HTTP/1.1\r\nHost: agent\r\n\r\n");
  ASSERT_NE(a.head.find("HTTP/1.1 200"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("\r\nX-Qxc-Lease-Id: lease-1\r\n"), std::string::npos) << a.head;
  auto s = route->Next();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string got = a.rest;
  for (std::string line : {"line one\n", "line two\n"}) {
    ASSERT_FALSE((*s)->Write(line));
    // Each chunk reaches the client while the engine's answer is still open.
    char buf[256];
    while (got.find(line) == std::string::npos) {
      auto n = a.conn->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(buf, *n);
    }
  }
  (*s)->End();
}

// A client that stops following a quiet stream (a Ctrl-C on logs -f, with
// or without a backlog that came with the head) ends the call at once: the
// engine's side of it closes too. The client reads all that came first, as
// a follower does, so over TCP its close is a bare FIN.
TEST_F(APIProxyTest, AClientThatClosesEndsAQuietStreamAndItsEngineCall) {
  struct Case {
    std::string name;
    std::string first;  // what the engine sends with its head
  };
  const std::vector<Case> cases = {
      {"no first piece", ""},
      {"a short first piece", "backlog end\n"},
      {"a first piece larger than the writer holds back", std::string(16 * 1024, 'b') + " end\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = "/containers/c" + std::to_string(i) + "/logs";
    auto route = engine_->Stream("GET", path, es::Text(200, c.first));
    int closed_before = dialer_->closed->load();
    auto a = Send("GET " + path + "?follow=1 HTTP/1.1\r\nHost: agent\r\n\r\n");
    ASSERT_NE(a.head.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << a.head;
    auto s = route->Next();
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    const std::string last = c.first.empty() ? "" : "end\n\r\n";
    std::string got = a.rest;
    char buf[4096];
    while (got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last) != 0) {
      auto n = a.conn->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().Message();
      got.append(buf, *n);
    }
    a.conn->Close().Ignore();
    bool over = false;
    base::Select(base::OnRecv((*s)->Done(), [&](std::optional<base::Unit>) { over = true; }),
                 base::OnRecv(base::RealClock().After(std::chrono::seconds(10))));
    EXPECT_TRUE(over) << c.name << ": the engine's call goes on";
    for (int k = 0; k < 1000 && dialer_->closed->load() == closed_before; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(dialer_->closed->load(), closed_before) << c.name << ": the engine connection stays open";
    (*s)->End();
  }
}

TEST_F(APIProxyTest, TrailersTheEngineAnnouncesArePassedOn) {
  engine_->Handle("GET", "/trailing", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Trailer", "X-Checksum");
    w.WriteHeader(200);
    (void)w.Write(std::string_view("body"));
    (void)w.Flush();
    w.Trailer().Set("X-Checksum", "abc");
  });
  base::http::Client client;
  auto resp = client.Get(base::Background(), "http://" + addr_ + "/trailing");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = base::ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "body");
  ASSERT_TRUE((*resp)->trailer);
  EXPECT_EQ((*resp)->trailer->Get("X-Checksum"), "abc");
  (*resp)->body->Close().Ignore();
}

TEST_F(APIProxyTest, ConnectionsAreReusedAndClosedOnceTheLifetimeEnds) {
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  base::http::Client client;
  auto ping = [&] {
    auto resp = client.Get(base::Background(), "http://" + addr_ + "/_ping");
    if (!resp) return resp.error().Message();
    auto body = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return std::to_string((*resp)->status);
  };
  EXPECT_EQ(ping(), "200");
  EXPECT_EQ(ping(), "200");
  EXPECT_EQ(dialer_->dials.load(), 1);

  end_life_();
  // The idle engine connection closes about a second later.
  for (int i = 0; i < 600 && dialer_->closed->load() == 0; ++i)
    base::Sleep(base::Background(), std::chrono::milliseconds(50)).Ignore();
  EXPECT_EQ(dialer_->closed->load(), 1);
  EXPECT_EQ(ping(), "200");
  EXPECT_EQ(dialer_->dials.load(), 2);
}

// Concurrent callers find their engine connections again: bursts of calls
// from 8 clients never need more than 8 connections.
TEST_F(APIProxyTest, ConcurrentCallersReuseTheirEngineConnections) {
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  base::http::TransportOptions o;
  o.max_idle_conns_per_host = 8;
  base::http::Client client(std::make_shared<base::http::Transport>(std::move(o)));
  std::atomic<int> failures{0};
  base::WaitGroup wg;
  for (int w = 0; w < 8; ++w) {
    wg.Go([&] {
      for (int i = 0; i < 50; ++i) {
        auto resp = client.Get(base::Background(), "http://" + addr_ + "/_ping");
        if (!resp || (*resp)->status != 200) {
          ++failures;
          continue;
        }
        (void)base::ReadAll(*(*resp)->body);
        (*resp)->body->Close().Ignore();
      }
    });
  }
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(dialer_->dials.load(), 8);
  EXPECT_EQ(dialer_->closed->load(), 0);
}

// Request bodies on their way to the engine: a large body of known length
// moves from socket to socket in the kernel, others through a buffer; the
// engine gets the same bytes either way.
class ProxyBodyTest : public APIProxyTest {
 protected:
  // An agent address whose proxy dials the engine without the counting
  // wrapper, so both ends are sockets.
  std::string PlainAddress() {
    if (!plain_) {
      auto d = tunnel::NewLocalVelkorDialer(engine_->Host());
      if (!d) return "";
      plain_ = std::make_unique<base::http::Server>(NewAPIProxy(life_, *d, "lease-1", logs::Slog(logs_)));
      auto l = base::net::ListenTCP("127.0.0.1:0");
      if (!l) return "";
      plain_addr_ = (*l)->Address();
      plain_serving_ = base::Go([this, l = *l] { plain_->Serve(l).Ignore(); });
    }
    return plain_addr_;
  }
  void TearDown() override {
    if (plain_) plain_->Close().Ignore();
    plain_serving_.Wait();
    APIProxyTest::TearDown();
  }

  std::unique_ptr<base::http::Server> plain_;
  base::Task plain_serving_;
  std::string plain_addr_;
};

// n bytes of a pattern that does not repeat at any power of two.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Yields text in pieces of 10000 bytes.
class PiecesBody : public base::ReadCloser {
 public:
  explicit PiecesBody(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (pos_ == text_.size()) return base::ErrEOF();
    size_t k = std::min({n, text_.size() - pos_, size_t{10000}});
    std::memcpy(p, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST_F(ProxyBodyTest, EveryBodyArrivesWhole) {
  engine_->HandleStreaming("POST", "/bodies", [](base::http::ResponseWriter& w, base::http::Request& r) {
    auto all = base::ReadAll(*r.body);
    w.WriteHeader(200);
    (void)w.Write(all ? std::to_string(all->size()) + " " + std::to_string(std::hash<std::string>{}(*all))
                      : "failed: " + all.error().Message());
  });
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool plain;  // sockets at both ends of the proxy
  } cases[] = {
      {"large, length, sockets", (3 << 20) + 17, false, true},
      {"large, chunked, sockets", (3 << 20) + 17, true, true},
      {"below the move size, sockets", 200 * 1024, false, true},
      {"large, length, wrapped engine connection", (1 << 20) + 5, false, false},
  };
  base::http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Pattern(c.size);
    std::string addr = c.plain ? PlainAddress() : addr_;
    // Twice: the connections are reused after a moved body.
    for (int round = 0; round < 2; ++round) {
      auto req = base::http::NewRequest(base::Background(), "POST", "http://" + addr + "/bodies",
                                        std::make_shared<PiecesBody>(text),
                                        c.chunked ? -1 : static_cast<int64_t>(text.size()));
      ASSERT_TRUE(req.ok());
      auto resp = client.Do(*req);
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      auto body = base::ReadAll(*(*resp)->body);
      (*resp)->body->Close().Ignore();
      EXPECT_EQ((*resp)->status, 200);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(*body, std::to_string(text.size()) + " " + std::to_string(std::hash<std::string>{}(text)));
    }
  }
}

// A client that stops halfway through its body: the engine sees the body
// cut short, not a clean end, and the proxy goes on serving.
TEST_F(ProxyBodyTest, ABodyCutShortReachesTheEngineCutShort) {
  auto seen = base::MakeChan<std::string>(1);
  engine_->HandleStreaming("POST", "/bodies", [seen](base::http::ResponseWriter& w, base::http::Request& r) {
    auto all = base::ReadAll(*r.body);
    (void)seen.Send(all ? "whole " + std::to_string(all->size()) : "cut");
    w.WriteHeader(200);
  });
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  auto c = base::net::DialTCP(base::Background(), PlainAddress());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string part = Pattern(1 << 20);
  ASSERT_TRUE((*c)->Write("POST /bodies HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + part).ok());
  base::Sleep(base::Background(), std::chrono::milliseconds(50)).Ignore();  // let part of it move
  (*c)->Close().Ignore();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  std::string got = "nothing in time";
  base::Select(base::OnRecv(seen, [&](std::string v, bool ok) {
                 if (ok) got = v;
               }),
               base::OnDone(ctx, [] {}));
  cancel();
  EXPECT_EQ(got, "cut");

  base::http::Client client;
  auto resp = client.Get(base::Background(), "http://" + PlainAddress() + "/_ping");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  (*resp)->body->Close().Ignore();
}

// An engine that answers without reading a large body: the client gets the
// answer and nothing waits for the rest of the body.
TEST_F(ProxyBodyTest, AnEngineThatDoesNotReadTheBodyStillAnswers) {
  engine_->HandleStreaming("POST", "/bodies", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(413);
  });
  base::http::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  std::string text = Pattern(32 << 20);
  auto req = base::http::NewRequest(ctx, "POST", "http://" + PlainAddress() + "/bodies",
                                    std::make_shared<PiecesBody>(text), static_cast<int64_t>(text.size()));
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 413);
  (void)base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  EXPECT_FALSE(ctx.Err());
  cancel();
}

// Engine answers of each framing and size, passed on by the proxy itself
// and by a route middleware in front of it that returns them as they came:
// a large answer of known length moves socket to socket, the rest is
// copied, and each arrives whole on a connection that carries the next.
TEST_F(ProxyBodyTest, EveryAnswerArrivesWhole) {
  engine_->Handle("GET", "/answers", [](base::http::ResponseWriter& w, base::http::Request& r) {
    auto q = r.url.Query();
    std::string text = Pattern(std::stoul(q.Get("size")));
    if (q.Get("chunked").empty()) w.Header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(200);
    (void)w.Write(text.substr(0, text.size() / 2));
    (void)w.Flush();
    (void)w.Write(text.substr(text.size() / 2));
  });
  auto d = tunnel::NewLocalVelkorDialer(engine_->Host());
  ASSERT_TRUE(d.ok());
  auto pass = NewAPIMiddleware(Route("GET", "/answers"),
                               [](const RequestPtr& req, const RoundTripperPtr& next) { return next->RoundTrip(req); });
  base::http::Server routed(pass(NewAPIProxy(life_, *d, "lease-1", logs::Slog(logs_))));
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string routed_addr = (*l)->Address();
  auto serving = base::Go([&routed, l = *l] { routed.Serve(l).Ignore(); });

  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    std::string addr;
  } cases[] = {
      {"large, length, proxy", (3 << 20) + 17, false, PlainAddress()},
      {"large, length, route middleware", (3 << 20) + 17, false, routed_addr},
      {"large, length, wrapped engine connection", (1 << 20) + 5, false, addr_},
      {"large, chunked, proxy", (1 << 20) + 5, true, PlainAddress()},
      {"below the move size, proxy", 200 * 1024, false, PlainAddress()},
      {"below the move size, chunked, proxy", 30 * 1024, true, PlainAddress()},
      {"small, chunked, proxy", 3000, true, PlainAddress()},
      {"small, chunked, route middleware", 3000, true, routed_addr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Pattern(c.size);
    base::http::Client client;
    for (int round = 0; round < 2; ++round) {
      auto resp = client.Get(base::Background(), "http://" + c.addr + "/answers?size=" + std::to_string(c.size) +
                                                     (c.chunked ? "&chunked=1" : ""));
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ((*resp)->status, 200);
      EXPECT_EQ((*resp)->header.Get(kLeaseIDHeader), "lease-1");
      EXPECT_EQ((*resp)->content_length, c.chunked ? -1 : static_cast<int64_t>(c.size));
      auto body = base::ReadAll(*(*resp)->body);
      (*resp)->body->Close().Ignore();
      ASSERT_TRUE(body.ok()) << body.error().Message();
      EXPECT_TRUE(*body == text) << "got " << body->size() << " bytes";
    }
  }
  routed.Close().Ignore();
  serving.Wait();
}

// An engine that cuts its answer off: the client sees it cut off, whether
// the proxy moves it or a route middleware passes it on, and the proxy goes
// on serving.
TEST_F(ProxyBodyTest, AnAnswerCutShortReachesTheClientCutShort) {
  engine_->Handle("GET", "/cut", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Length", std::to_string(4 << 20));
    w.WriteHeader(200);
    (void)w.Write(Pattern(1 << 20));
    (void)w.Flush();
    throw base::http::AbortHandler{};
  });
  engine_->Reply("GET", "/_ping", es::PingOK("1.44"));
  base::http::Client client;
  auto resp = client.Get(base::Background(), "http://" + PlainAddress() + "/cut");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->content_length, 4 << 20);
  auto body = base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  EXPECT_FALSE(body.ok()) << "a cut-off answer read as whole";

  auto ping = client.Get(base::Background(), "http://" + PlainAddress() + "/_ping");
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_EQ((*ping)->status, 200);
  (*ping)->body->Close().Ignore();
}

}  // namespace
}  // namespace agent::velkor
