/*
 * Checks how a failed request turns into an error. The parameterized tests send requests through a
 * client to the fixture's test engine, with canned replies for error statuses and handlers that
 * never answer for cancellation and timeouts. The refused-connection test dials hosts where
 * nothing answers, and the last two tests pass hand-built answers straight to checkResponseErr.
 * Together they separate two outcomes: an engine that answered with an error status gives both an
 * answer and an error, while a request that got no answer gives an error alone.
 */
#include "engine/client/response.h"

#include <gtest/gtest.h>

#include "base/net/listener.h"
#include "base/task.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"

namespace engine::client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

using KindTest = bool (*)(const base::Error&);

// The bool comes from EngineTest's parameter, so each TEST_P of this suite runs twice, once per
// value, and ListenerName labels the two runs.
class ResponseCheckTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Listeners, ResponseCheckTest, ::testing::Values(true, false), ListenerName);

TEST_P(ResponseCheckTest, AnErrorAnswerCarriesTheEnginesMessageAndTheStatusKind) {
  // The client is asked for /x but the expected texts name /v1.51/x, since the error reports the
  // URL as sent, version prefix included.
  const std::string url = "http://" + URLHost() + "/v1.51/x";
  // Exactly 1048576 bytes, the smallest body that counts as oversized; the next test covers one
  // byte less.
  const std::string one_mib(1 << 20, 'x');
  engineserver::Answer charset = engineserver::JSON(404, "{\"message\":\"No such container: abc\"}\n");
  // Only the type differs from a plain JSON answer. With the charset suffix it no longer equals
  // application/json, so the whole body becomes the message, braces and all, minus its trailing
  // newline.
  charset.header.Set("Content-Type", "application/json; charset=utf-8");
  struct Case {
    std::string name;
    engineserver::Answer answer;
    std::string want;
    KindTest kind;
  } cases[] = {
      {"json message", engineserver::ErrorJSON(404, "No such container: abc\n"),
       "Error response from daemon: No such container: abc", IsNotFound},
      {"json with a charset is text", charset,
       "Error response from daemon: {\"message\":\"No such container: abc\"}", IsNotFound},
      {"json without a message", engineserver::JSON(500, "{\"other\":1}"),
       "Error response from daemon: API returned a 500 (Internal Server Error) but provided no error-message",
       IsInternal},
      {"json that does not parse", engineserver::JSON(409, "{\"message\":"),
       "Error reading JSON: unexpected end of JSON input", IsConflict},
      {"text body", engineserver::Text(409, "  name in use\n"), "Error response from daemon: name in use", IsConflict},
      {"empty 502", engineserver::Status(502),
       "request returned 502 Bad Gateway for API route and version " + url +
           ", check if the server supports the requested API version",
       IsUnknown},
      {"1 MiB body", engineserver::Text(500, one_mib),
       "request returned 500 Internal Server Error with a message (> 1048576 bytes) for API route and version " + url +
           ", check if the server supports the requested API version",
       IsInternal},
      {"400", engineserver::ErrorJSON(400, "bad"), "Error response from daemon: bad", IsInvalidParameter},
      {"401", engineserver::ErrorJSON(401, "who"), "Error response from daemon: who", IsUnauthorized},
      {"403", engineserver::ErrorJSON(403, "no"), "Error response from daemon: no", IsPermissionDenied},
      {"412", engineserver::ErrorJSON(412, "pre"), "Error response from daemon: pre", IsFailedPrecondition},
      {"429", engineserver::ErrorJSON(429, "slow"), "Error response from daemon: slow", IsResourceExhausted},
      {"501", engineserver::ErrorJSON(501, "nyi"), "Error response from daemon: nyi", IsNotImplemented},
      {"503", engineserver::ErrorJSON(503, "later"), "Error response from daemon: later", IsUnavailable},
      {"418", engineserver::ErrorJSON(418, "teapot"), "Error response from daemon: teapot", IsUnknown},
  };
  auto cli = NewClient();
  // Every case answers on the same route, so each Reply has to take effect before the request that
  // follows it.
  for (const auto& c : cases) {
    srv->Reply("GET", "/x", c.answer);
    ServerResponse r = cli->get(base::Background(), "/x", {});
    ASSERT_TRUE(r.err) << c.name;
    ASSERT_TRUE(r.resp) << c.name << ": the answer comes with its error";
    EXPECT_EQ(r.resp->status, c.answer.status) << c.name;
    // The message is compared after the answer is closed, so the error has to carry its own text
    // and not depend on the body.
    ensureReaderClosed(r.resp);
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    EXPECT_TRUE(c.kind(r.err)) << c.name;
    // The kind survives the caller's own wrapping.
    EXPECT_TRUE(c.kind(base::Wrap(base::Wrap(r.err, "inspect"), "compose up"))) << c.name;
    // A status, even 502 or 503, means something answered, so it must not be mistaken for an
    // engine that cannot be reached.
    EXPECT_FALSE(IsErrConnectionFailed(r.err)) << c.name;
    // The error also keeps the exact status. Kinds alone are coarser: 502 and 418 are both
    // IsUnknown, but their status fields still differ.
    auto* he = base::As<httpError>(r.err);
    ASSERT_TRUE(he) << c.name;
    EXPECT_EQ(he->status, c.answer.status) << c.name;
  }
}

// With 1048575 bytes the body is still used as the message, and the comparison against the full
// text shows that nothing is cut off.
TEST_P(ResponseCheckTest, ABodyJustUnderTheLimitIsTheMessage) {
  std::string body((1 << 20) - 1, 'y');
  srv->Reply("GET", "/x", engineserver::Text(500, body));
  auto cli = NewClient();
  ServerResponse r = cli->get(base::Background(), "/x", {});
  ensureReaderClosed(r.resp);
  EXPECT_EQ(r.err.Message(), "Error response from daemon: " + body);
}

TEST_P(ResponseCheckTest, ACancelledRequestGivesTheCancellationNotAConnectionFailure) {
  // Room for one value lets the handler's TrySend leave its signal even when the test has not
  // reached Recv yet.
  auto arrived = base::MakeChan<base::Unit>(1);
  // By value: the handler may still be leaving the send when the test ends.
  srv->Handle("GET", "/hang", [arrived](ResponseWriter&, Request& r) {
    arrived.TrySend(base::Unit{});
    // Holds the request open without answering, so the client can only return because its own
    // context ended.
    r.ctx.Done().Recv();
  });
  auto cli = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The task gets its own copy of ctx but refers to cli by reference, so t.Wait() has to run
  // before the test's locals go away.
  base::Task t = base::Go([&, ctx = ctx] {
    ServerResponse r = cli->get(ctx, "/hang", {});
    EXPECT_FALSE(r.resp);
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled())) << r.err.Message();
    EXPECT_FALSE(IsErrConnectionFailed(r.err)) << r.err.Message();
    EXPECT_EQ(r.err.Message(), "Get \"http://" + URLHost() + "/v1.51/hang\": context canceled");
  });
  // Cancelling before the handler has the request could end it before it was ever sent, which
  // would test a different path.
  arrived.Recv();
  cancel();
  t.Wait();
}

TEST_P(ResponseCheckTest, ATimedOutRequestGivesTheDeadlineNotAConnectionFailure) {
  srv->Handle("GET", "/hang", [](ResponseWriter&, Request& r) { r.ctx.Done().Recv(); });
  auto cli = NewClient({WithTimeout(std::chrono::milliseconds(50))});
  ServerResponse r = cli->get(base::Background(), "/hang", {});
  EXPECT_FALSE(r.resp);
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded())) << r.err.Message();
  EXPECT_FALSE(IsErrConnectionFailed(r.err)) << r.err.Message();

  // The caller's own deadline works the same way.
  auto plain = NewClient();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  ServerResponse d = plain->get(ctx, "/hang", {});
  // Called after get has returned. Cancelling earlier could produce a cancellation where the test
  // expects the deadline.
  cancel();
  EXPECT_TRUE(base::Is(d.err, base::ErrDeadlineExceeded())) << d.err.Message();
  EXPECT_FALSE(IsErrConnectionFailed(d.err));
}

TEST(TransportFailure, ARefusedEngineIsACannotConnectFailure) {
  // A TCP port nobody listens on any more.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Port 0 makes the system choose a free port, so the address must be read from the open listener
  // before it is closed.
  std::string tcp = "tcp://" + (*l)->Address();
  (*l)->Close().Ignore();

  struct Case {
    std::string host;
  } cases[] = {{"unix:///var/run/velkor.sock"}, {"unix:///nonexistent/dir/engine.sock"}, {tcp}};
  for (const auto& c : cases) {
    auto cli = NewClientWithOpts({WithHost(c.host)});
    ASSERT_TRUE(cli.ok());
    ServerResponse r = (*cli)->get(base::Background(), "/containers/json", {});
    EXPECT_FALSE(r.resp);
    EXPECT_TRUE(IsErrConnectionFailed(r.err)) << c.host;
    // The message repeats the host as it was configured, scheme included, for unix sockets and TCP
    // alike.
    EXPECT_EQ(r.err.Message(), "Cannot connect to the Velkor daemon at " + c.host + ". Is the velkor daemon running?");
  }
}

TEST(CheckResponseErr, PassesNoAnswerAndTheSuccessRange) {
  EXPECT_FALSE(checkResponseErr(nullptr));
  // 399 is the last status that passes. Redirects and 304 pass too, and a body on a passing status
  // has no effect.
  for (int status : {200, 201, 204, 301, 304, 399}) {
    auto resp = std::make_shared<base::http::Response>();
    resp->status = status;
    resp->body = base::http::StringBody("ignored");
    EXPECT_FALSE(checkResponseErr(resp)) << status;
  }
}

// These answers are built by hand and have no request to take a URL from, so the "for API route
// and version" part drops out and a semicolon replaces the comma before "check".
TEST(CheckResponseErr, WithoutARequestTheMessagesNameNoRoute) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {502, "", "request returned 502 Bad Gateway; check if the server supports the requested API version"},
      {404, std::string(1 << 20, 'z'),
       "request returned 404 Not Found with a message (> 1048576 bytes); check if the server supports the requested "
       "API version"},
  };
  for (const auto& c : cases) {
    auto resp = std::make_shared<base::http::Response>();
    resp->status = c.status;
    resp->body = base::http::StringBody(c.body);
    EXPECT_EQ(checkResponseErr(resp).Message(), c.want) << c.status;
  }
}

}  // namespace
}  // namespace engine::client
