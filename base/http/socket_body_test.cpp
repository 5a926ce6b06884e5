/*
 * Runs a client, a front server and a backend server over Unix sockets and checks when a backend
 * answer is moved and when it is copied. A request goes from the test's client to Front, which
 * calls Backend through backend_client_ and offers the answer to MoveBodyFrom. Front reports back
 * over channels: its cancel function before the move, the outcome after it. The dial counters show
 * whether connections were kept. The last test uses a single server instead, whose handler answers
 * while another task is still moving the upload.
 */
#include "base/http/socket_body.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "testing/httptest/testserver.h"
#include "testing/support/recv.h"

namespace base::http {
namespace {

using ::testing::httptest::TestServer;
using ::testing::support::RecvWithin;

// 4 MiB, well above kSocketMoveMin (256 KiB), so the size alone does not rule out a move even
// after some bytes were buffered.
constexpr int64_t kBig = 4 << 20;

std::string Pattern(int64_t n) {
  // The letters step by 7 and shift by one more every 4093 bytes, so a block lost or repeated at a
  // round buffer size is likely to show. Index 0 gives 'a', 1 gives 'h', and 4093 gives 'a' where
  // the plain step would give 'z'.
  std::string s(static_cast<size_t>(n), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// What the front's handler saw of its move.
struct Outcome {
  bool moved = false;  // MoveBodyFrom took the body
  Error err;
  bool dst_failed = false;
};

// A backend with answers of each framing, and a front whose handler passes
// the backend's answer on through MoveBodyFrom, falling back to a copy.
class SocketBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend starts first because Front needs backend_client_, which dials the backend's
    // address.
    auto b = TestServer::StartUnix(MakeHandler([this](ResponseWriter& w, Request& r) { Backend(w, r); }));
    ASSERT_TRUE(b.ok());
    backend_ = std::move(*b);
    TransportOptions o;
    std::string path = backend_->Address();
    // The address asked for is ignored, so the host "backend" is never resolved. Setting dial also
    // makes the transport skip its proxy choice.
    o.dial = [this, path](const Context& ctx, const std::string&, const std::string&) {
      ++backend_dials_;
      return net::DialUnix(ctx, path);
    };
    backend_client_ = std::make_unique<Client>(std::make_shared<Transport>(std::move(o)));
    auto f = TestServer::StartUnix(MakeHandler([this](ResponseWriter& w, Request& r) { Front(w, r); }));
    ASSERT_TRUE(f.ok());
    front_ = std::move(*f);
  }

  void TearDown() override {
    // Closing release_ first lets a handler waiting in /hold go on before the servers are torn
    // down. The front goes before the backend, since its handlers call the backend.
    release_.Close().Ignore();
    front_.reset();
    backend_.reset();
  }

  void Backend(ResponseWriter& w, Request& r) {
    const std::string& path = r.url.path;
    std::string body = Pattern(path == "/small" ? 1000 : kBig);
    // No Content-Length is set on this path, and the flush sends the first half before the handler
    // has finished, so the answer has no declared length to move by.
    if (path == "/chunked") {
      w.WriteHeader(200);
      w.Write(body.data(), body.size() / 2).error().Ignore();
      w.Flush().Ignore();
      w.Write(body.data() + body.size() / 2, body.size() - body.size() / 2).error().Ignore();
      return;
    }
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.Header().Set("X-Backend", "yes");
    if (path == "/close") w.Header().Set("Connection", "close");
    w.WriteHeader(200);
    // These paths promise kBig bytes but send only a quarter, 1 MiB. The flush gets that quarter
    // to the front before the answer is broken off or held.
    if (path == "/cut" || path == "/hold") {
      w.Write(body.data(), body.size() / 4).error().Ignore();
      w.Flush().Ignore();
      if (path == "/hold") {
        // Until the test lets go or the call ends.
        Select(OnRecv(release_), OnDone(r.ctx));
      }
      throw AbortHandler{};
    }
    if (r.method == "HEAD") return;
    w.Write(body).error().Ignore();
  }

  // Passes the backend's answer on and reports one Outcome. The early 500 and 502 returns report
  // none, so a test waiting in NextOutcome fails there.
  void Front(ResponseWriter& w, Request& r) {
    auto [ctx, cancel] = WithCancel(r.ctx);
    auto out = NewRequest(ctx, r.method, "http://backend" + r.url.RequestURI());
    if (!out) return w.WriteHeader(500);
    auto resp = backend_client_->Do(*out);
    if (!resp) return w.WriteHeader(502);
    for (const auto& f : (*resp)->header.fields())
      if (f.key != "Connection") w.Header().SetValues(f.key, f.values);  // one hop's
    // The status has to be set before the move, because MoveBodyFrom sends the head as it stands.
    w.WriteHeader((*resp)->status);
    // Sent before the move starts, so a test can cancel while the move is blocked. The channel has
    // room for 8, so tests that never receive from it do not hold the handler up.
    cancels_.Send(cancel).Ignore();
    Outcome o;
    auto* sink = dynamic_cast<SocketBodySink*>(&w);
    auto* from = dynamic_cast<SocketBody*>((*resp)->body.get());
    std::optional<Error> moved;
    if (sink && from) moved = sink->MoveBodyFrom(*from, (*resp)->content_length, &o.dst_failed);
    // An empty result means no body byte was taken, so the whole body can still be read and
    // written here.
    if (!moved) {
      auto all = ReadAll(*(*resp)->body);
      if (all) w.Write(*all).error().Ignore();
    }
    (*resp)->body->Close().Ignore();
    o.moved = moved.has_value();
    if (moved) o.err = *moved;
    outcomes_.Send(o).Ignore();
    // The head has already promised the full length, so a failed move must break the answer off
    // rather than return normally. The outcome is sent first so that the test still gets it.
    if (moved && *moved) throw AbortHandler{};
  }

  // A client of the front that counts its dials.
  Client FrontClient() {
    TransportOptions o;
    std::string path = front_->Address();
    o.dial = [this, path](const Context& ctx, const std::string&, const std::string&) {
      ++front_dials_;
      return net::DialUnix(ctx, path);
    };
    return Client(std::make_shared<Transport>(std::move(o)));
  }

  Outcome NextOutcome() {
    auto o = RecvWithin(outcomes_);
    EXPECT_TRUE(o.has_value()) << "the front's handler never finished its move";
    // A timeout yields a default Outcome besides the failed expectation, so callers need no check
    // of their own.
    return o.value_or(Outcome{});
  }

  std::unique_ptr<TestServer> backend_, front_;
  std::unique_ptr<Client> backend_client_;
  std::atomic<int> backend_dials_{0}, front_dials_{0};
  Chan<Outcome> outcomes_ = MakeChan<Outcome>(8);
  Chan<CancelFunc> cancels_ = MakeChan<CancelFunc>(8);
  // Nothing is sent on it; closing it frees every waiter at once.
  Chan<Unit> release_ = MakeChan<Unit>(0);
};

TEST_F(SocketBodyTest, LengthDelimitedAnswersMoveAndBothConnectionsCarryTheNextCall) {
  auto c = FrontClient();
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Get(Background(), "http://front/big");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->content_length, kBig);
    EXPECT_EQ((*resp)->header.Get("X-Backend"), "yes");
    auto body = ReadAll(*(*resp)->body);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_TRUE(*body == Pattern(kBig)) << "the moved body differs";
    (*resp)->body->Close().Ignore();
    auto o = NextOutcome();
    EXPECT_TRUE(o.moved);
    EXPECT_FALSE(o.err) << o.err.Message();
  }
  // One dial per side for two calls shows that each connection was reused, which needs the move to
  // stop exactly at the body's end.
  EXPECT_EQ(front_dials_.load(), 1);
  EXPECT_EQ(backend_dials_.load(), 1);
}

// A backend that closes after its answer: the move ends at the body's
// end, not the connection's, and the next call dials again.
TEST_F(SocketBodyTest, ABackendThatClosesAfterItsAnswerIsDialledAgain) {
  auto c = FrontClient();
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Get(Background(), "http://front/close");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = ReadAll(*(*resp)->body);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_TRUE(*body == Pattern(kBig));
    (*resp)->body->Close().Ignore();
    auto o = NextOutcome();
    EXPECT_TRUE(o.moved);
    EXPECT_FALSE(o.err) << o.err.Message();
  }
  // Front does not pass the Connection header on, so only the backend side dials again: two calls
  // make two backend dials but one front dial.
  EXPECT_EQ(backend_dials_.load(), 2);
  EXPECT_EQ(front_dials_.load(), 1);
}

TEST_F(SocketBodyTest, OtherAnswersAreLeftToTheCopy) {
  struct Case {
    std::string method, path;
    int64_t length;  // what the client gets
  };
  // Three reasons not to move: 1000 bytes is under kSocketMoveMin, a chunked body has no declared
  // length, and a HEAD answer has no body, hence the length 0.
  for (const auto& tc : std::vector<Case>{{"GET", "/small", 1000}, {"GET", "/chunked", kBig}, {"HEAD", "/big", 0}}) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto c = FrontClient();
    auto req = NewRequest(Background(), tc.method, "http://front" + tc.path);
    ASSERT_TRUE(req.ok());
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = ReadAll(*(*resp)->body);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_TRUE(*body == Pattern(tc.length));
    auto o = NextOutcome();
    EXPECT_FALSE(o.moved);
  }
}

TEST_F(SocketBodyTest, ABackendThatCutsOffCutsTheClientOff) {
  auto c = FrontClient();
  auto resp = c.Get(Background(), "http://front/cut");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto body = ReadAll(*(*resp)->body);
  EXPECT_FALSE(body.ok()) << "a cut-off answer read as whole";
  auto o = NextOutcome();
  EXPECT_TRUE(o.moved);
  // The source ended early, so there is an error but dst_failed stays false.
  EXPECT_TRUE(o.err);
  EXPECT_FALSE(o.dst_failed);
}

TEST_F(SocketBodyTest, ACancelEndsAMoveUnderWay) {
  auto c = FrontClient();
  auto resp = c.Get(Background(), "http://front/hold");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto cancel = RecvWithin(cancels_);
  ASSERT_TRUE(cancel.has_value());
  // The first quarter arrives while the move waits for the rest.
  std::string got(kBig / 4, '\0');
  // Reads exactly the 1 MiB that /hold sends, in however many pieces it comes. After that the move
  // has nothing left to pass on and is waiting on the backend when the cancel comes.
  for (size_t done = 0; done < got.size();) {
    auto n = (*resp)->body->Read(got.data() + done, got.size() - done);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    done += *n;
  }
  (*cancel)();
  auto o = NextOutcome();
  EXPECT_TRUE(o.moved);
  // The cancel itself must be reported, not the read error that follows from it.
  EXPECT_TRUE(Is(o.err, ErrCanceled())) << o.err.Message();
  EXPECT_FALSE(o.dst_failed);
  EXPECT_FALSE(ReadAll(*(*resp)->body).ok());
}

TEST_F(SocketBodyTest, AClientThatGoesAwayFailsTheMoveOnItsSide) {
  {
    auto c = FrontClient();
    auto resp = c.Get(Background(), "http://front/hold");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    (*resp)->body->Close().Ignore();  // closes the connection: the answer was not read to its end
  }
  // /hold keeps back three quarters of the body until TearDown, so the move cannot complete and
  // has to end with an error.
  auto o = NextOutcome();
  EXPECT_TRUE(o.moved);
  EXPECT_TRUE(o.err);
}

// A destination that is no socket and holds its last write until released:
// the mover has delivered every byte but not yet noted its end.
class HeldLastWrite final : public net::Stream {
 public:
  HeldLastWrite(int64_t n, Chan<Unit> arrived, Chan<Unit> release)
      : left_(n), arrived_(std::move(arrived)), release_(std::move(release)) {}
  Result<size_t> Read(char*, size_t) override { return ErrEOF(); }
  Result<size_t> Write(const char*, size_t n) override {
    left_ -= static_cast<int64_t>(n);
    // left_ reaches 0 only on the write that completes n bytes. That write returns only after the
    // wait, so MoveTo cannot return before then.
    if (left_ == 0) {
      arrived_.Send(Unit{}).Ignore();
      RecvWithin(release_);  // closed by the test
    }
    return n;
  }
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }

 private:
  int64_t left_;
  Chan<Unit> arrived_, release_;
};

// A request body moved by another task, whose destination answered before
// the move noted its end (as an engine answers a proxied upload): the
// connection still carries the next request.
TEST(SocketBodyMove, AMoveEndingJustAfterTheAnswerKeepsTheConnection) {
  // Room for one, so the mover's send does not block if the handler has already given up waiting.
  auto arrived = MakeChan<Unit>(1);
  auto release = MakeChan<Unit>();
  // Declared before srv, like the two channels, so that all three outlive the handler that
  // captures them by reference.
  Task mover;
  auto srv = TestServer::StartUnix(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.method == "GET") return w.Write("again").error().Ignore();
    if (!dynamic_cast<SocketBody*>(r.body.get())) return w.WriteHeader(500);
    // The body and length are captured by value because the handler returns while this task is
    // still running.
    mover = Go([body = r.body, n = r.content_length, arrived, release] {
      HeldLastWrite dst(n, arrived, release);
      bool dst_failed = false;
      (void)dynamic_cast<SocketBody*>(body.get())->MoveTo(dst, n, &dst_failed);
    });
    // Waits until every body byte has reached dst, so the answer below is written while the move
    // is still unfinished.
    if (!RecvWithin(arrived)) return w.WriteHeader(504);
    w.Write("moved").error().Ignore();
  }));
  ASSERT_TRUE(srv.ok());
  auto c = net::DialUnix(Background(), (*srv)->Address());
  ASSERT_TRUE(c.ok());
  std::string body = Pattern(kBig);
  ASSERT_TRUE((*c)->Write("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n" + body).ok());
  // Returns want once it has been seen, else what arrived plus the read error, so that a failed
  // EXPECT_EQ shows both.
  auto read_answer = [&](const std::string& want) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n) return got + "<" + n.error().Message() + ">";
      got.append(buf, *n);
    }
    return want;
  };
  EXPECT_EQ(read_answer("moved"), "moved");
  // The move may end only now, after the answer was read, and the next request follows on the same
  // connection straight away.
  release.Close().Ignore();
  ASSERT_TRUE((*c)->Write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  EXPECT_EQ(read_answer("again"), "again");
  (*c)->Close().Ignore();
  mover.Wait();
}

}  // namespace
}  // namespace base::http
