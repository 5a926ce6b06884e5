/*
 * Runs a Client against live servers and checks streaming, cancellation, trailers, redirects and
 * the reuse of connections. The parameterized tests run once over TCP and once over a Unix socket,
 * and their handlers report back through channels, captured variables or the answer itself. The
 * pool tests tell connections apart by the client address the server sees, or use a hand-written
 * peer on a raw listener to control when a connection closes. Bodies are read to their end before
 * a trailer is checked or reuse is expected.
 */
#include "base/http/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/http/status.h"
#include "testing/httptest/testserver.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/pipe.h"
#include "base/task.h"

namespace base::http {
namespace {

using ::testing::httptest::TestServer;

using namespace std::chrono_literals;

// A safety net against hangs only; the tests sync through channels.
constexpr Duration kSafety = 30s;

// Select takes whichever comes first, a value on ch or the timer. A time-out leaves got false, and
// so does an empty optional, so true means that a value arrived.
bool RecvWithin(const Chan<Unit>& ch, Duration d) {
  bool got = false;
  Select(OnRecv(ch, [&](std::optional<Unit> v) { got = v.has_value(); }), OnRecv(RealClock().After(d)));
  return got;
}

// True when ctx ended before d ran out. Handlers block here to stay open until the client goes
// away, and the timer bounds the wait if the cancellation is missed.
bool WaitDone(const Context& ctx, Duration d) {
  bool done = false;
  Select(OnDone(ctx, [&] { done = true; }), OnRecv(RealClock().After(d)));
  return done;
}

// Reads to the end before closing, which lets the connection be kept and makes the trailer
// available. A failed read is recorded without stopping the test and gives an empty string.
std::string ReadBody(const ResponsePtr& resp) {
  auto s = ReadAll(*resp->body);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  resp->body->Close().Ignore();
  return s.ok() ? *s : std::string();
}

class ClientServer : public ::testing::TestWithParam<bool> {
 protected:
  bool unix_socket() const { return GetParam(); }
  // Handlers capture the test's locals by reference, so those locals are declared before the
  // server and outlive it. A failed start is recorded and gives null.
  std::unique_ptr<TestServer> Start(HandlerFunc f) {
    auto s = unix_socket() ? TestServer::StartUnix(MakeHandler(std::move(f)))
                           : TestServer::StartTCP(MakeHandler(std::move(f)));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

// 64 << 20 is 67108864 bytes, exactly 1024 pieces of 65536. The streaming tests rely on the even
// division: they spot the last piece by sent + 65536 == kBig, which holds once, at sent =
// 67043328.
constexpr int64_t kBig = 64 << 20;
constexpr size_t kPiece = 64 * 1024;

// The producer holds back the final piece until the handler has reported its first read. If
// anything on the way gathered the whole body before passing it on, that report could not come
// until the wait ran out, and the flag would stay false.
TEST_P(ClientServer, StreamsARequestBodyAsItIsWritten) {
  // Room for one value lets the handler's TrySend succeed although the producer starts to wait
  // only at its last piece.
  auto first_seen = MakeChan<Unit>(1);
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(kPiece);
    int64_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n) break;
      if (total == 0) first_seen.TrySend(Unit{});
      total += static_cast<int64_t>(*n);
    }
    w.Write(std::to_string(total) + " " + std::to_string(r.content_length)).error().Ignore();
  });
  auto pipe = Pipe();
  std::atomic<bool> handler_saw_first_before_last{false};
  Task producer = Go([&, w = pipe.writer] {
    std::string piece(kPiece, 'x');
    for (int64_t sent = 0; sent < kBig; sent += static_cast<int64_t>(piece.size())) {
      // The last piece waits until the handler has the first: nothing in
      // between may hold the body whole.
      if (sent + static_cast<int64_t>(piece.size()) == kBig) {
        handler_saw_first_before_last = RecvWithin(first_seen, kSafety);
      }
      if (!w->Write(piece)) break;
    }
    w->Close().Ignore();
  });
  // The declared length reaches the handler as content_length, which is why the expected answer
  // holds the same number twice.
  auto req = NewRequest(Background(), "PUT", srv->URL() + "/upload", pipe.reader, kBig);
  ASSERT_TRUE(req.ok());
  Client c(srv->NewTransport());
  auto resp = c.Do(*req);
  // The producer uses locals by reference, so it has to end before a failing ASSERT can leave the
  // function.
  producer.Wait();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), std::to_string(kBig) + " " + std::to_string(kBig));
  EXPECT_TRUE(handler_saw_first_before_last);
}

// The upload test turned round: Get has to return and the first read has to deliver while the
// handler withholds the last piece.
TEST_P(ClientServer, StreamsAnAnswerBodyAsItIsWritten) {
  auto client_saw_first = MakeChan<Unit>(1);
  std::atomic<bool> client_saw_first_before_last{false};
  auto srv = Start([&](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'y');
    for (int64_t sent = 0; sent < kBig; sent += static_cast<int64_t>(piece.size())) {
      if (sent + static_cast<int64_t>(piece.size()) == kBig) {
        client_saw_first_before_last = RecvWithin(client_saw_first, kSafety);
      }
      if (!w.Write(piece)) return;
    }
  });
  Client c(srv->NewTransport());
  auto resp = c.Get(Background(), srv->URL() + "/download");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->content_length, -1);  // chunked: the server could not know the length
  std::vector<char> buf(kPiece);
  int64_t total = 0;
  for (;;) {
    auto n = (*resp)->body->Read(buf.data(), buf.size());
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Message();
      break;
    }
    if (total == 0) client_saw_first.TrySend(Unit{});
    total += static_cast<int64_t>(*n);
  }
  (*resp)->body->Close().Ignore();
  EXPECT_EQ(total, kBig);
  EXPECT_TRUE(client_saw_first_before_last);
}

TEST_P(ClientServer, ContextEndingMidBodyCancelsAtOnceAndEndsTheHandlersContext) {
  auto handler_ctx_ended = MakeChan<Unit>(1);
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    w.Write("first").error().Ignore();
    // Pushes the first five bytes out while the handler is still running; without it they could
    // stay in a buffer and the client's first read would wait.
    w.Flush().Ignore();
    if (WaitDone(r.ctx, kSafety)) handler_ctx_ended.TrySend(Unit{});
  });
  auto [ctx, cancel] = WithCancel(Background());
  Client c(srv->NewTransport());
  auto resp = c.Get(ctx, srv->URL() + "/stream");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  char buf[5];
  ASSERT_FALSE(ReadFull(*(*resp)->body, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 5), "first");
  // The handler writes nothing more until its context ends, so only the
  // cancellation can end this read.
  Task canceller = Go([cancel = cancel] { cancel(); });
  // The cancellation may come before or during this read; either way it has to end in ErrCanceled.
  auto n = (*resp)->body->Read(buf, sizeof buf);
  canceller.Wait();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrCanceled())) << n.error().Message();
  (*resp)->body->Close().Ignore();
  EXPECT_TRUE(RecvWithin(handler_ctx_ended, kSafety));
}

TEST_P(ClientServer, ClientTimeoutIsADeadlineNamingTheRequest) {
  // Nothing is written, so the client waits for the head of the answer until its own limit of
  // 200ms passes. Its hang-up then ends r.ctx and lets the handler return.
  auto srv = Start([&](ResponseWriter&, Request& r) { WaitDone(r.ctx, kSafety); });
  Client c(srv->NewTransport());
  c.timeout = 200ms;
  auto resp = c.Get(Background(), srv->URL() + "/slow");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded())) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv->URL() + "/slow\": context deadline exceeded");
}

// Trailers travel behind the last chunk, so both sides look at theirs after the body: the handler
// after ReadAll, the client after ReadBody.
TEST_P(ClientServer, SendsAndReceivesTrailersWithChunkedBodies) {
  std::string seen_trailer, seen_body;
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    seen_body = body.ok() ? *body : "";
    seen_trailer = r.trailer->Get("X-Sum");
    // Counts the body just read, so "abc" comes back as 3. It is set before the handler returns,
    // while the answer is still open.
    w.Trailer().Set("X-Count", std::to_string(seen_body.size()));
    w.Write("ok").error().Ignore();
  });
  auto pipe = Pipe();
  Task producer = Go([w = pipe.writer] {
    w->Write("abc").error().Ignore();
    w->Close().Ignore();
  });
  auto req = NewRequest(Background(), "POST", srv->URL() + "/sum", pipe.reader);
  ASSERT_TRUE(req.ok());
  (*req)->trailer->Set("X-Sum", "900150983cd24fb0");
  Client c(srv->NewTransport());
  auto resp = c.Do(*req);
  producer.Wait();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), "ok");
  EXPECT_EQ((*resp)->trailer->Get("X-Count"), "3");
  EXPECT_EQ(seen_body, "abc");
  EXPECT_EQ(seen_trailer, "900150983cd24fb0");
}

// Answers on one kept connection share its parser: each keeps its own
// trailer and fields, read or not, after later answers have come in.
TEST_P(ClientServer, EachAnswerOnAKeptConnectionKeepsItsTrailer) {
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    std::string n = r.url.path.substr(1);
    w.Header().Set("X-N", n);
    // Answer 2 goes without a trailer, so a leftover "t1" from the answer before it would show in
    // the second loop.
    if (n != "2") w.Trailer().Set("X-T", "t" + n);
    w.Write("body " + n).error().Ignore();
  });
  Client c(srv->NewTransport());
  std::vector<ResponsePtr> answers;
  for (int i = 0; i < 4; ++i) {
    auto resp = c.Get(Background(), srv->URL() + "/" + std::to_string(i));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(ReadBody(*resp), "body " + std::to_string(i));
    answers.push_back(*resp);
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i]->header.Get("X-N"), std::to_string(i));
    EXPECT_EQ(answers[i]->trailer->Get("X-T"), i == 2 ? "" : "t" + std::to_string(i));
  }
  // A trailer outlives its answer.
  auto trailer = answers[3]->trailer;
  // Drops the last holders of the answers, so the trailer has to own its fields.
  answers.clear();
  EXPECT_EQ(trailer->Get("X-T"), "t3");
}

// Chunks of every size around the buffers' edges, both ways on one kept
// connection: each body must arrive byte for byte, its trailers after it,
// and the next exchange must find the connection intact.
TEST_P(ClientServer, ChunksOfEverySizeArriveIntactBothWays) {
  // The sizes sit just below, on and above 4096, on 65536 and 3 past 262144, with tiny ones
  // between them to shift where the next chunk starts. Together they make 639994 bytes.
  const std::vector<size_t> sizes = {1, 4095, 4096, 4097, 2, 65536, 262147, 3, 300000, 17};
  std::string all;
  // total is the offset at which chunk i starts, so the pattern runs on across chunks. Since 31 %
  // 26 is 5, the bytes go a, f, k, p and repeat after 26, so a lost or doubled byte shifts all
  // that follows.
  for (size_t i = 0, total = 0; i < sizes.size(); total += sizes[i++])
    for (size_t k = 0; k < sizes[i]; ++k) all.push_back(static_cast<char>('a' + (total + k) * 31 % 26));
  // Passes each chunk in one call and stops at the first failed write. The download and the upload
  // both use it, so they are cut at the same places.
  auto pieces = [&](const std::function<bool(const char*, size_t)>& write) {
    for (size_t i = 0, at = 0; i < sizes.size(); at += sizes[i++])
      if (!write(all.data() + at, sizes[i])) return;
  };
  std::atomic<bool> upload_intact{false};
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    if (r.method == "POST") {
      auto body = ReadAll(*r.body);
      upload_intact = body.ok() && *body == all && r.trailer->Get("X-Sum") == "up";
      w.Write("stored").error().Ignore();
      return;
    }
    w.Trailer().Set("X-Sum", "down");
    pieces([&](const char* p, size_t n) { return w.Write(p, n).ok(); });
  });
  Client c(srv->NewTransport());
  // A connection whose read buffer starts large gets the same answers.
  auto large = srv->NewTransport();
  auto lo = large->options();
  lo.read_buffer_size = 32 * 1024;
  large->SetOptions(lo);
  Client big_first(large);
  // Four read sizes for two clients make eight downloads. Reads of 1000 split the larger chunks,
  // while 1048576 exceeds the whole body. Each client has its own transport and so its own
  // connections.
  for (size_t step : {size_t{1000}, size_t{4096}, size_t{262144}, size_t{1} << 20})
  for (const Client* client : {&c, &big_first}) {
    SCOPED_TRACE("reads of " + std::to_string(step) + (client == &c ? "" : ", large first buffer"));
    auto resp = client->Get(Background(), srv->URL() + "/down");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string got;
    std::vector<char> buf(step);
    for (;;) {
      auto n = (*resp)->body->Read(buf.data(), buf.size());
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Message();
        break;
      }
      got.append(buf.data(), *n);
    }
    (*resp)->body->Close().Ignore();
    EXPECT_TRUE(got == all) << got.size() << " bytes";
    EXPECT_EQ((*resp)->trailer->Get("X-Sum"), "down");
  }
  auto pipe = Pipe();
  Task producer = Go([&, w = pipe.writer] {
    pieces([&](const char* p, size_t n) { return w->Write(p, n).ok(); });
    w->Close().Ignore();
  });
  auto req = NewRequest(Background(), "POST", srv->URL() + "/up", pipe.reader);
  ASSERT_TRUE(req.ok());
  (*req)->trailer->Set("X-Sum", "up");
  auto resp = c.Do(*req);
  producer.Wait();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), "stored");
  EXPECT_TRUE(upload_intact);
}

// Each /r/n answers 302 towards the next lower number until /r/0 says done with the method it saw.
// /307 points to /echo, which falls through to the last branch and returns method and body.
TEST_P(ClientServer, FollowsRedirectsUnderThePolicy) {
  auto srv = Start([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    if (p.rfind("/r/", 0) == 0) {
      int n = std::stoi(p.substr(3));
      if (n == 0) {
        w.Write("done " + r.method).error().Ignore();
        return;
      }
      Redirect(w, r, "/r/" + std::to_string(n - 1), kStatusFound);
      return;
    }
    if (p == "/307") {
      Redirect(w, r, "/echo", kStatusTemporaryRedirect);
      return;
    }
    auto body = ReadAll(*r.body);
    w.Write(r.method + " " + (body.ok() ? *body : "")).error().Ignore();
  });
  Client c(srv->NewTransport());

  auto resp = c.Get(Background(), srv->URL() + "/r/3");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), "done GET");
  EXPECT_EQ((*resp)->request->url.path, "/r/0");

  auto post = c.Post(Background(), srv->URL() + "/r/1", "text/plain", StringBody("x"));
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_EQ(ReadBody(*post), "done GET");  // 302 turns a POST into a GET

  auto again = c.Post(Background(), srv->URL() + "/307", "text/plain", StringBody("hello"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ReadBody(*again), "POST hello");  // 307 sends method and body again

  // Reaching /r/0 from here would take eleven redirects, more than the default policy follows. The
  // error names the bare path, as a Location header carries it, and not the full URL.
  auto many = c.Get(Background(), srv->URL() + "/r/11");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Message(), "Get \"/r/1\": stopped after 10 redirects");

  Client stop(srv->NewTransport());
  // Stops at the first redirect, so the 302 itself comes back as a success, with a body that still
  // has to be closed.
  stop.check_redirect = [](Request&, const std::vector<RequestPtr>&) { return ErrUseLastResponse(); };
  auto last = stop.Get(Background(), srv->URL() + "/r/2");
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ((*last)->status, kStatusFound);
  EXPECT_EQ((*last)->header.Get("Location"), "/r/1");
  (*last)->body->Close().Ignore();
}

TEST_P(ClientServer, WrappedRoundTripperAddsHeaders) {
  auto srv = Start([&](ResponseWriter& w, Request& r) { w.Write(r.header.Get("X-Added")).error().Ignore(); });
  RoundTripperPtr inner = srv->NewTransport();
  // The lambda holds its own reference to the inner transport. It sets the header on the request
  // WithContext returns and passes on req->ctx, so a cancellation still reaches the inner round
  // trip.
  Client c(MakeRoundTripper([inner](const RequestPtr& req) {
    auto copy = WithContext(*req, req->ctx);
    copy->header.Set("X-Added", "yes");
    return inner->RoundTrip(copy);
  }));
  auto resp = c.Get(Background(), srv->URL() + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), "yes");
}

// The server answers with the client's address as it sees it. Two equal answers therefore mean one
// connection, and a new connection shows as another port.
TEST(ClientPool, ReusesAConnectionOnlyAfterTheBodyWasReadToItsEnd) {
  auto srv = TestServer::StartTCP(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/big") {
      w.Write(std::string(1 << 20, 'z')).error().Ignore();
      return;
    }
    w.Write(r.remote_addr).error().Ignore();  // the client's end of this connection
  }));
  ASSERT_TRUE(srv.ok());
  Client c((*srv)->NewTransport());
  std::string base = (*srv)->URL();
  auto get = [&](const std::string& path) {
    auto resp = c.Get(Background(), base + path);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    return resp.ok() ? ReadBody(*resp) : std::string();
  };
  std::string first = get("/addr");
  EXPECT_EQ(get("/addr"), first);  // same connection

  auto big = c.Get(Background(), base + "/big");
  ASSERT_TRUE(big.ok());
  char buf[10];
  ASSERT_FALSE(ReadFull(*(*big)->body, buf, sizeof buf));
  (*big)->body->Close().Ignore();  // not drained: the connection is closed
  EXPECT_NE(get("/addr"), first);
}

// Kept connections are found by scheme and address, the host's case aside,
// however long the name.
TEST(ClientPool, AddressesSpelledAlikeShareConnectionsAndOthersDoNot) {
  auto srv = TestServer::StartTCP(MakeHandler([](ResponseWriter& w, Request& r) {
    w.Write(r.remote_addr).error().Ignore();  // the client's end of this connection
  }));
  ASSERT_TRUE(srv.ok());
  std::string addr = (*srv)->URL().substr(std::string("http://").size());
  // 208 characters. The last case drops the first one, giving two names that differ by a single h.
  const std::string long_host = std::string(200, 'h') + ".example";
  struct Case {
    const char* name;
    std::string a, b;
    bool shared;
  } cases[] = {
      {"same host", "http://engine.local/x", "http://engine.local/y", true},
      {"host in another case", "http://Engine.LOCAL/x", "http://engine.local/x", true},
      {"default port spelled out", "http://engine.local:80/x", "http://engine.local/x", true},
      {"long host", "http://" + long_host + "/x", "http://" + long_host + "/y", true},
      {"ipv6 host", "http://[fe80::1]:2375/x", "http://[FE80::1]:2375/y", true},
      {"other port", "http://engine.local:81/x", "http://engine.local/x", false},
      {"other host", "http://engine.remote/x", "http://engine.local/x", false},
      {"long host and a shorter one", "http://" + long_host + "/x", "http://" + long_host.substr(1) + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    // Every address reaches the one server: only the pool tells them apart.
    o.dial = [addr](const Context& ctx, const std::string&, const std::string&) { return net::Dial(ctx, "tcp", addr); };
    // A fresh client for each case starts with an empty pool, so no connection from an earlier
    // case can be reused.
    Client client(std::make_shared<Transport>(std::move(o)));
    auto get = [&](const std::string& url) {
      auto resp = client.Get(Background(), url);
      EXPECT_TRUE(resp.ok()) << resp.error().Message();
      return resp.ok() ? ReadBody(*resp) : std::string();
    };
    std::string first = get(c.a);
    std::string second = get(c.b);
    // Two failed requests would both give an empty string and look like a shared connection.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first == second, c.shared) << first << " " << second;
  }
}

TEST(ClientPool, ResendsWhenTheServerClosedAKeptConnection) {
  // Answers one request per connection, announcing keep-alive, then closes.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Accept fails once the listener is closed at the end of the test, which is how this loop stops.
  Task peer = Go([l = *l] {
    for (;;) {
      auto s = l->Accept(Background());
      if (!s) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && (*s)->Read(&c, 1).ok()) head += c;
      (*s)->Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA").error().Ignore();
      (*s)->Close().Ignore();
    }
  });
  Client c(std::make_shared<Transport>());
  std::string url = "http://" + (*l)->Address() + "/";
  // From the second round on, the pool may hold a connection the peer has already closed. Whether
  // the client notices before or after sending, each Get has to succeed on a new connection.
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Get(Background(), url);
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Message();
    EXPECT_EQ(ReadBody(*resp), "A");
  }
  (*l)->Close().Ignore();
  peer.Wait();
}

TEST(ClientPool, AnIdleConnectionNobodyTakesIsClosedWhenItsTimeIsUp) {
  // The peer answers once with keep-alive, then waits for the client to
  // close the kept connection: only the pool's sweep can do that.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto closed = MakeChan<Unit>(1);
  Task peer = Go([l = *l, closed] {
    auto s = l->Accept(Background());
    if (!s) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && (*s)->Read(&c, 1).ok()) head += c;
    (*s)->Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA").error().Ignore();
    // Blocks until the client closes, which reads as EOF. Another byte or a different error gives
    // no signal, and the test fails.
    if (Is((*s)->Read(&c, 1).error(), ErrEOF())) closed.TrySend(Unit{});
    (*s)->Close().Ignore();
  });
  TransportOptions o;
  o.idle_conn_timeout = 50ms;
  Client c(std::make_shared<Transport>(o));
  auto resp = c.Get(Background(), "http://" + (*l)->Address() + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Reading the one-byte body to its end is what leaves the connection idle in the pool.
  EXPECT_EQ(ReadBody(*resp), "A");
  bool got = false;
  Select(OnRecv(closed, [&](Unit) { got = true; }), OnRecv(RealClock().After(30s)));
  EXPECT_TRUE(got);
  (*l)->Close().Ignore();
  peer.Wait();
}

TEST(ClientPool, AKeptConnectionTheServerHangsUpOnIsClosedAtOnce) {
  // The peer answers with keep-alive, then ends its sending: the pool must
  // notice and close its side without waiting for a take or a time-out.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto closed = MakeChan<Unit>(1);
  Task peer = Go([l = *l, closed] {
    auto s = l->Accept(Background());
    if (!s) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && (*s)->Read(&c, 1).ok()) head += c;
    (*s)->Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA").error().Ignore();
    (*s)->CloseWrite().Ignore();
    if (Is((*s)->Read(&c, 1).error(), ErrEOF())) closed.TrySend(Unit{});
    (*s)->Close().Ignore();
  });
  TransportOptions o;
  o.idle_conn_timeout = Duration{0};
  auto t = std::make_shared<Transport>(o);
  Client c(t);
  auto resp = c.Get(Background(), "http://" + (*l)->Address() + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp), "A");
  // No further request is made before this, so the close has to come from watching the idle
  // connection.
  EXPECT_TRUE(RecvWithin(closed, kSafety));
  // The next request dials afresh.
  (*l)->Close().Ignore();
  peer.Wait();
  // With the listener closed a fresh dial has to fail, so the error shows that no kept connection
  // answered.
  auto again = c.Get(Background(), "http://" + (*l)->Address() + "/");
  EXPECT_FALSE(again.ok());
}

TEST(ClientErrors, NameTheRequest) {
  // No transport is set, so the shared default one is used. The scheme is refused, so no server is
  // needed.
  Client c;
  auto resp = c.Get(Background(), "ftp://example.invalid/x");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"ftp://example.invalid/x\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace base::http
