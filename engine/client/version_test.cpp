/*
 * Checks how the client settles on an API version and how that version shapes request paths, the
 * version gate and the reading of pings. The fixture tests script the answer to /_ping, send a
 * request or negotiate directly, and then look at the path used, the number of pings and the
 * negotiated flag. The plain tests at the end need no server: they build errors, paths and ping
 * values without sending anything.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/response.h"

namespace engine::client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

class NegotiationTest : public EngineTest {
 protected:
  // Sends GET /info and returns the versioned path it went to.
  std::string InfoPath(Client& c) {
    auto r = c.get(base::Background(), "/info", {});
    ensureReaderClosed(r.resp);
    // The result of the request itself is dropped; what counts is the path the server recorded.
    // The last entry is the latest, since earlier calls stay in the list, and an empty text means
    // nothing arrived.
    auto got = srv->RequestsTo("/info");
    return got.empty() ? "" : got.back().path;
  }
  size_t Pings() { return srv->RequestsTo("/_ping").size(); }
};
INSTANTIATE_TEST_SUITE_P(Listeners, NegotiationTest, ::testing::Values(true, false), ListenerName);

TEST_P(NegotiationTest, AnOlderEngineMovesRequestsToItsVersionAndIsPingedOnce) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.44"));
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto c = NewClient({WithAPIVersionNegotiation()});
  EXPECT_EQ(InfoPath(*c), "/v1.44/info");
  // The first call lowered 1.51 to 1.44 and set the negotiated flag, so this one returns early
  // from checkVersion without a ping.
  EXPECT_EQ(InfoPath(*c), "/v1.44/info");
  EXPECT_EQ(c->ClientVersion(), "1.44");
  EXPECT_TRUE(ClientPeer::negotiated(*c));
  EXPECT_EQ(Pings(), 1u);
  auto ping = srv->RequestsTo("/_ping").front();
  EXPECT_EQ(ping.method, "HEAD");
  // The ping path has no version. Building it with getAPIPath would enter checkVersion again while
  // negotiateLock is held by this same thread.
  EXPECT_EQ(ping.path, "/_ping");
}

TEST_P(NegotiationTest, TheVersionOnlyEverGoesDown) {
  struct Case {
    // 1.9 counts as older than 1.51 because the parts compare as numbers; compared as text it
    // would be the newer one. An engine that names no version is taken as the fallback, 1.24.
    std::string engine, want;
  } cases[] = {{"1.52", "1.51"}, {"1.51", "1.51"}, {"1.9", "1.9"}, {"", "1.24"}};
  for (const auto& c : cases) {
    srv->Reply("", "/_ping", engineserver::PingOK(c.engine));
    // A new client per case is needed, since one that has negotiated does not ping again and would
    // keep the earlier version.
    auto cli = NewClient({WithAPIVersionNegotiation()});
    EXPECT_EQ(cli->getAPIPath(base::Background(), "/info", {}), "/v" + c.want + "/info") << c.engine;
    EXPECT_EQ(cli->ClientVersion(), c.want) << c.engine;
  }
}

TEST_P(NegotiationTest, AFailedPingLeavesTheClientUnnegotiatedAndTheNextRequestPingsAgain) {
  std::atomic<int> pings{0};
  srv->Handle("", "/_ping", [&](ResponseWriter& w, Request&) {
    // The first ping (its HEAD and the GET that follows a 500) fails.
    if (pings++ < 1) return engineserver::WriteAnswer(w, engineserver::ErrorJSON(500, "starting"));
    engineserver::WriteAnswer(w, engineserver::PingOK("1.44"));
  });
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto c = NewClient({WithAPIVersionNegotiation()});
  // The failed ping is ignored by getAPIPath, so the request still goes out, at the default
  // version.
  EXPECT_EQ(InfoPath(*c), "/v1.51/info");
  EXPECT_FALSE(ClientPeer::negotiated(*c));
  EXPECT_EQ(InfoPath(*c), "/v1.44/info");
  EXPECT_TRUE(ClientPeer::negotiated(*c));
  EXPECT_EQ(InfoPath(*c), "/v1.44/info");
  EXPECT_EQ(Pings(), 2u);
}

TEST_P(NegotiationTest, ConcurrentFirstRequestsPingOnce) {
  // arrived holds one signal, so the handler can leave it without waiting for a receiver. release
  // never carries a value: closing it wakes whatever waits on it.
  auto arrived = base::MakeChan<base::Unit>(1);
  auto release = base::MakeChan<base::Unit>();
  srv->Handle("", "/_ping", [&](ResponseWriter& w, Request&) {
    arrived.TrySend(base::Unit{});
    release.Recv();
    engineserver::WriteAnswer(w, engineserver::PingOK("1.44"));
  });
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto c = NewClient({WithAPIVersionNegotiation()});

  constexpr int kCallers = 8;
  auto ready = base::MakeChan<base::Unit>(kCallers);
  base::WaitGroup wg;
  std::atomic<int> at_v144{0};
  for (int i = 0; i < kCallers; ++i) {
    wg.Go([&] {
      ready.Send(base::Unit{}).Ignore();
      auto r = c->get(base::Background(), "/info", {});
      if (!r.err && r.resp->request->url.path == "/v1.44/info") ++at_v144;
      ensureReaderClosed(r.resp);
    });
  }
  // The order matters: all callers must be running and the first ping must be inside the handler
  // before it is released, so the others meet a negotiation still in progress or just finished.
  for (int i = 0; i < kCallers; ++i) ready.Recv();
  arrived.Recv();
  release.Close().Ignore();
  wg.Wait();
  // Callers that waited on negotiateLock check the flag again once they hold it; without that
  // second check each would send its own ping.
  EXPECT_EQ(Pings(), 1u);
  EXPECT_EQ(at_v144.load(), kCallers);
}

TEST_P(NegotiationTest, AFixedVersionNeverPings) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.30"));
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  // A fixed version wins over negotiation: checkVersion and both explicit calls return before they
  // ping or change anything.
  auto c = NewClient({WithVersion("1.45"), WithAPIVersionNegotiation()});
  EXPECT_EQ(InfoPath(*c), "/v1.45/info");
  c->NegotiateAPIVersion(base::Background());
  c->NegotiateAPIVersionPing(Ping{.APIVersion = "1.20"});
  EXPECT_FALSE(c->NewVersionError(base::Background(), "1.45", "anything"));
  EXPECT_EQ(c->ClientVersion(), "1.45");
  EXPECT_EQ(Pings(), 0u);
}

TEST_P(NegotiationTest, WithoutNegotiationTheDefaultStaysUntilAskedExplicitly) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.44"));
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto c = NewClient();
  EXPECT_EQ(InfoPath(*c), "/v1.51/info");
  EXPECT_EQ(Pings(), 0u);
  // Explicit negotiation pings on every call and never marks the client.
  c->NegotiateAPIVersion(base::Background());
  c->NegotiateAPIVersion(base::Background());
  EXPECT_EQ(Pings(), 2u);
  EXPECT_EQ(InfoPath(*c), "/v1.44/info");
  EXPECT_FALSE(ClientPeer::negotiated(*c));
  c->NegotiateAPIVersionPing(Ping{.APIVersion = "1.41"});
  EXPECT_EQ(c->ClientVersion(), "1.41");
}

TEST_P(NegotiationTest, PingFallsBackToGetWhenHeadIsRefused) {
  srv->Handle("", "/_ping", [](ResponseWriter& w, Request& r) {
    if (r.method == "HEAD") return engineserver::WriteAnswer(w, engineserver::Status(405));
    engineserver::Answer a = engineserver::PingOK("1.43");
    a.header.Set("Velkor-Experimental", "true");
    a.header.Set("Builder-Version", "2");
    a.header.Set("Drove", "active/manager");
    engineserver::WriteAnswer(w, a);
  });
  auto c = NewClient();
  auto [ping, err] = c->Ping(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ping.APIVersion, "1.43");
  EXPECT_EQ(ping.OSType, "linux");
  EXPECT_TRUE(ping.Experimental);
  EXPECT_EQ(ping.BuilderVersion, "2");
  ASSERT_TRUE(ping.DroveStatus);
  // The header active/manager is split at the slash: the state before it, and true because the
  // part after it is manager.
  EXPECT_EQ(*ping.DroveStatus, (api::types::drove::Status{"active", true}));
  auto got = srv->RequestsTo("/_ping");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "HEAD");
  EXPECT_EQ(got[1].method, "GET");
}

TEST_P(NegotiationTest, APingAnsweredWith500GivesItsHeadersAndAnInternalError) {
  engineserver::Answer a = engineserver::Status(500);
  a.header.Set("Api-Version", "1.44");
  srv->Reply("", "/_ping", a);
  auto c = NewClient({WithAPIVersionNegotiation()});
  auto [ping, err] = c->Ping(base::Background());
  EXPECT_EQ(ping.APIVersion, "1.44");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInternal(err));
  EXPECT_EQ(err.Message(), "request returned 500 Internal Server Error for API route and version http://" +
                               URLHost() + "/_ping, check if the server supports the requested API version");
  // No GET follows an answered HEAD.
  EXPECT_EQ(Pings(), 1u);
  // The gate stops at the failed ping.
  base::Error gate = c->NewVersionError(base::Background(), "1.40", "x");
  // Unlike getAPIPath, NewVersionError hands back the ping's failure instead of judging by the
  // default version, which would have passed 1.40.
  EXPECT_TRUE(IsInternal(gate)) << gate.Message();
  EXPECT_FALSE(ClientPeer::negotiated(*c));
}

TEST_P(NegotiationTest, APingThatCannotConnectGivesTheConnectionFailure) {
  // Taken first, because resetting srv takes the server away and leaves nobody listening at the
  // address.
  std::string host = srv->Host();
  srv.reset();
  auto c = NewClientWithOpts({WithHost(host), WithAPIVersionNegotiation()});
  ASSERT_TRUE(c.ok());
  auto [ping, err] = (*c)->Ping(base::Background());
  EXPECT_EQ(ping, Ping{});
  EXPECT_TRUE(IsErrConnectionFailed(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Cannot connect to the Velkor daemon at " + host + ". Is the velkor daemon running?");
  // The request goes out (and fails) at the version it had.
  auto r = (*c)->get(base::Background(), "/info", {});
  EXPECT_TRUE(IsErrConnectionFailed(r.err));
  EXPECT_EQ((*c)->ClientVersion(), "1.51");
}

TEST(NewVersionError, NamesTheFeatureAndBothVersions) {
  struct Case {
    std::string client, required;
    std::string want;  // empty: no error
  } cases[] = {
      {"1.41", "1.44",
       "\"specify mac-address per network\" requires API version 1.44, but the Velkor daemon API version is 1.41"},
      {"1.44", "1.44", ""},
      {"1.51", "1.44", ""},
  };
  for (const auto& c : cases) {
    auto cli = NewClientWithOpts({WithVersion(c.client)});
    ASSERT_TRUE(cli.ok());
    base::Error err = (*cli)->NewVersionError(base::Background(), c.required, "specify mac-address per network");
    EXPECT_EQ(err.Message(), c.want) << c.client;
  }
}

TEST(GetAPIPath, JoinsBasePathVersionAndCleanPathThenTheSortedQuery) {
  struct Case {
    std::string host, version, path;
    base::url::Values query;
    std::string want;
  } cases[] = {
      {"unix:///var/run/velkor.sock", "", "/containers/json", {}, "/v1.51/containers/json"},
      {"tcp://127.0.0.1:2375/base/", "v1.44", "containers//abc/./json/", {}, "/base/v1.44/containers/abc/json"},
      {"tcp://127.0.0.1:2375", "1.40", "/images/a b/json", {}, "/v1.40/images/a%20b/json"},
      {"tcp://127.0.0.1:2375", "", "/containers/json", [] {
         // size is set before all, yet the keys come out sorted. In a query a space becomes + and
         // & becomes %26, while in a path the space is %20.
         base::url::Values q;
         q.Set("size", "1");
         q.Set("all", "a b&c");
         return q;
       }(), "/v1.51/containers/json?all=a+b%26c&size=1"},
  };
  for (const auto& c : cases) {
    // An empty version leaves the default, 1.51, in place, and the leading v of v1.44 is not
    // doubled.
    auto cli = NewClientWithOpts({WithHost(c.host), WithVersion(c.version)});
    ASSERT_TRUE(cli.ok());
    EXPECT_EQ((*cli)->getAPIPath(base::Background(), c.path, c.query), c.want) << c.path;
  }
}

TEST(ParsePingHeaders, ReadsTheDroveStateAndTheExperimentalFlag) {
  struct Case {
    std::string drove, experimental;
    std::optional<api::types::drove::Status> want_drove;
    bool want_experimental;
  } cases[] = {
      {"", "", std::nullopt, false},
      {"inactive", "True", api::types::drove::Status{"inactive", false}, false},
      {"active/manager", "true", api::types::drove::Status{"active", true}, true},
      {"active/worker", "1", api::types::drove::Status{"active", false}, false},
  };
  for (const auto& c : cases) {
    base::http::Header h;
    // An empty text in the table means the header is absent, not sent empty.
    if (!c.drove.empty()) h.Set("Drove", c.drove);
    if (!c.experimental.empty()) h.Set("Velkor-Experimental", c.experimental);
    Ping p = parsePingHeaders(h);
    EXPECT_EQ(p.DroveStatus, c.want_drove) << c.drove;
    // The match is exact: True and 1 do not switch the flag on.
    EXPECT_EQ(p.Experimental, c.want_experimental) << c.experimental;
  }
}

}  // namespace
}  // namespace engine::client
