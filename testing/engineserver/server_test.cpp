/*
 * Checks the engine server from outside, with a real HTTP client, once over a unix socket and once
 * over TCP. The fixture starts a fresh server and a matching client for each test, so routes and
 * records don't carry over. The first tests cover routing, recording and replaced answers; the
 * later ones act as both client and scripted engine, taking the server's side of a stream or an
 * upgraded connection from the route's Next. Those depend on the order of their steps, as a read
 * blocks until the other side has written or closed.
 */
#include "testing/engineserver/server.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/net/dial.h"

namespace testing::engineserver {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// A plain HTTP client that reaches srv, whatever it listens on.
base::http::Client ClientFor(const Server& srv) {
  base::http::TransportOptions o;
  if (srv.unix_socket()) {
    std::string path = srv.Address();
    // The dialer ignores the network and address it is given and connects to the socket's path,
    // whatever host the URL names.
    o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
      return base::net::DialUnix(ctx, path);
    };
  }
  return base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
}

std::string URL(const Server& srv, const std::string& target) {
  return (srv.unix_socket() ? "http://engine" : "http://" + srv.Address()) + target;
}

std::string Body(const base::http::ResponsePtr& resp) {
  auto all = base::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  // A failed read is returned as text, so it shows up in the caller's comparison instead of
  // passing for an empty body.
  return all ? *all : "read failed: " + all.error().Message();
}

class EngineServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so tests may use srv_ unchecked.
    auto s = GetParam() ? Server::StartUnix() : Server::StartTCP();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    client_ = ClientFor(*srv_);
  }
  std::unique_ptr<Server> srv_;
  base::http::Client client_;
};

// true selects the unix socket and false TCP; the lambda turns them into readable test name
// suffixes.
INSTANTIATE_TEST_SUITE_P(Listeners, EngineServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST_P(EngineServerTest, RoutesMatchWithAndWithoutAVersionAndRecordWhatCame) {
  srv_->Reply("GET", "/containers/{id}/json", JSON(200, R"({"Id":"abc"})"));
  srv_->Handle("POST", "/containers/{id}/start", [](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(*r.body);
    WriteAnswer(w, Text(200, base::http::Vars(r)["id"] + ":" + (body ? *body : "")));
  });
  EXPECT_EQ(srv_->Host(), (GetParam() ? "unix://" : "tcp://") + srv_->Address());

  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body;
  } cases[] = {
      {"GET", "/v1.44/containers/abc/json?all=1", "", 200, R"({"Id":"abc"})"},
      {"GET", "/containers/abc/json", "", 200, R"({"Id":"abc"})"},
      {"POST", "/v1.51/containers/xyz/start", "payload", 200, "xyz:payload"},
      {"GET", "/v1.51/containers/xyz/start", "", 404, "{\"message\":\"page not found\"}\n"},
      {"GET", "/nothing/here", "", 404, "{\"message\":\"page not found\"}\n"},
  };
  // The third case proves that both the variable and the body reach the handler: {id} is "xyz" and
  // the body "payload", giving "xyz:payload". The fourth uses GET on a path routed for POST alone
  // and gets a 404.
  for (const auto& c : cases) {
    auto req = base::http::NewRequest(base::Background(), c.method, URL(*srv_, c.target),
                                      c.body.empty() ? nullptr : base::http::StringBody(c.body));
    ASSERT_TRUE(req.ok());
    (*req)->header.Set("X-Probe", c.target);
    auto resp = client_.Do(*req);
    ASSERT_TRUE(resp.ok()) << c.target << ": " << resp.error().Message();
    EXPECT_EQ((*resp)->status, c.status) << c.target;
    EXPECT_EQ(Body(*resp), c.want_body) << c.target;
  }

  auto got = srv_->Requests();
  // The two 404s count as well: five cases, five records, in the order sent.
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/v1.44/containers/abc/json");
  EXPECT_EQ(got[0].version, "1.44");
  EXPECT_EQ(got[0].route, "/containers/abc/json");
  EXPECT_EQ(got[0].raw_query, "all=1");
  EXPECT_EQ(got[0].query.Get("all"), "1");
  EXPECT_EQ(got[0].header.Get("X-Probe"), "/v1.44/containers/abc/json?all=1");
  EXPECT_EQ(got[1].version, "");
  EXPECT_EQ(got[1].route, "/containers/abc/json");
  EXPECT_EQ(got[2].body, "payload");
  // Two, because the refused GET was recorded next to the POST that matched.
  EXPECT_EQ(srv_->RequestsTo("/containers/xyz/start").size(), 2u);

  srv_->ClearRequests();
  EXPECT_TRUE(srv_->Requests().empty());
}

TEST_P(EngineServerTest, ALaterRouteReplacesAnEarlierAnswer) {
  srv_->Reply("", "/_ping", PingOK("1.44"));
  srv_->Reply("", "/_ping", PingOK("1.41"));
  // The routes were added with an empty method, so the later one must answer both.
  for (const char* method : {"HEAD", "GET"}) {
    auto req = base::http::NewRequest(base::Background(), method, URL(*srv_, "/_ping"));
    ASSERT_TRUE(req.ok());
    auto resp = client_.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->header.Get("Api-Version"), "1.41") << method;
    Body(*resp);
  }
}

TEST_P(EngineServerTest, AStreamedAnswerSendsEachChunkAsItIsWrittenUntilTheEnd) {
  auto route = srv_->Stream("GET", "/events", JSON(200, ""));
  auto resp = client_.Get(base::Background(), URL(*srv_, "/v1.51/events"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/json");
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->request().path, "/v1.51/events");

  for (std::string chunk : {"{\"n\":1}\n", "{\"n\":2}\n"}) {
    ASSERT_FALSE((*a)->Write(chunk));
    // The chunk arrives before anything else is written.
    std::string got(chunk.size(), '\0');
    // Reads exactly the chunk's 8 bytes. End comes after the loop, so a server that held chunks
    // back until the end would leave this read waiting.
    ASSERT_FALSE(base::ReadFull(*(*resp)->body, got.data(), got.size()));
    EXPECT_EQ(got, chunk);
  }
  (*a)->End();
  (*a)->Done().Recv();
  EXPECT_EQ(Body(*resp), "");
  // Certain to fail only because Done was awaited above: End merely signals, and the handler's
  // task marks the answer as over before it closes Done.
  EXPECT_TRUE((*a)->Write("late"));
}

TEST_P(EngineServerTest, AStreamedAnswerIsDoneWhenTheClientGoesAway) {
  auto route = srv_->Stream("GET", "/events", JSON(200, ""));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto resp = client_.Get(ctx, URL(*srv_, "/events"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Cancelling drops the client's connection, which ends the request's context on the server; End
  // is not called in this test.
  cancel();
  (*a)->Done().Recv();
  EXPECT_TRUE((*a)->Write("nobody listens"));
  (*resp)->body->Close().Ignore();
}

TEST_P(EngineServerTest, AnUpgradeSendsTheFirstBytesWithThe101AndHandsOverTheStream) {
  base::http::Header h;
  h.Set("Content-Type", "application/vnd.velkor.raw-stream");
  auto route = srv_->Upgrade("POST", "/containers/{id}/attach", {h, "early output"});
  auto req = base::http::NewRequest(base::Background(), "POST", URL(*srv_, "/v1.51/containers/c1/attach"),
                                    base::http::StringBody("{}"));
  ASSERT_TRUE(req.ok());
  (*req)->header.Set("Connection", "Upgrade");
  (*req)->header.Set("Upgrade", "tcp");
  auto resp = client_.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->status, 101);
  EXPECT_EQ((*resp)->header.Get("Upgrade"), "tcp");
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/vnd.velkor.raw-stream");
  auto conn = (*resp)->upgraded;
  ASSERT_TRUE(conn);

  auto up = route->Next();
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // The body is there despite the takeover, since it was read and recorded before the route
  // hijacked the connection.
  EXPECT_EQ(up->request.body, "{}");
  EXPECT_EQ(up->request.route, "/containers/c1/attach");

  // 12 is the length of "early output"; reading more would block, as nothing else has been sent
  // yet.
  std::string first(12, '\0');
  ASSERT_FALSE(base::ReadFull(*conn, first.data(), first.size()));
  EXPECT_EQ(first, "early output");

  ASSERT_TRUE(conn->Write("input").ok());
  // Half-closing ends the ReadAll on the server's side, yet leaves the other direction open for
  // "bye".
  ASSERT_FALSE(conn->CloseWrite());
  auto in = base::ReadAll(*up->conn);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(*in, "input");
  ASSERT_TRUE(up->conn->Write("bye").ok());
  up->conn->Close().Ignore();
  // Returns because up->conn was closed after its last write.
  auto rest = base::ReadAll(*conn);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "bye");
  conn->Close().Ignore();
}

}  // namespace
}  // namespace testing::engineserver
