/*
 * Drives Cloud against a local lease service that serves the zone list, holds pings for a set time
 * and records requests, while a recording keeper and log handler capture what a pick reports. The
 * tests set up zones or scripted answers, call Pick or CPs, and compare the result with the
 * keeper's actions, the requests seen and the messages logged. The timing cases lean on the race's
 * schedule of four tries each at 15, 30, 60, 120, 240, 480 and 960 ms, so a ping held for 3 s can
 * never win.
 */
#include "agent/pkg/discovery/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "agent/pkg/logs/recording_handler.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"

namespace agent::discovery {
namespace {

using testing::leaseservice::Answer;
using testing::leaseservice::LeaseService;
using testing::leaseservice::RecordingKeeper;
using namespace std::chrono_literals;

// gtest builds a new fixture object for each test, so service, keeper and log start empty and the
// counts in one test never include another's.
class DiscoveryTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with a null svc.
  void SetUp() override {
    auto s = LeaseService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
  }
  std::shared_ptr<Cloud> NewCloud(std::vector<Option> opts = {}) {
    // The white space around the URL has to be trimmed by New, or the requests of the tests built
    // on this helper would go to a malformed address.
    auto c = New("  " + svc->DiscoveryURL() + "\n", logs::Slog(log), rk.keeper, std::move(opts));
    c->WithHTTPClient(base::http::Client());
    return c;
  }
  size_t Logged(const std::string& msg) const {
    size_t n = 0;
    for (const auto& m : log->Messages()) n += m == msg;
    return n;
  }

  std::unique_ptr<LeaseService> svc;
  RecordingKeeper rk;
  std::shared_ptr<logs::RecordingHandler> log = std::make_shared<logs::RecordingHandler>();
};

// The 40 ms hold outlasts the tries of 15 and 30 ms, so "fast" can first win in a 60 ms try. The
// slot index 2 must come back in both keeper actions.
TEST_F(DiscoveryTest, PickPrefersTheZoneThatAnswersItsPingFirst) {
  svc->AddZone("slow", 3s);
  svc->AddZone("fast", 40ms);
  auto zone = NewCloud()->Pick(base::Background(), {}, 2);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->ID, "fast");
  EXPECT_EQ(zone->LeaseEndpoint, svc->LeaseEndpoint("fast"));

  // The action is awaited instead of read at once, so the test does not depend on the keeper
  // having recorded it by the time Pick returns.
  ASSERT_TRUE(rk.WaitFor<broker::PickedServerAction>(1));
  auto requested = rk.All<broker::DiscoveryRequestedAction>();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].Idx, 2);
  auto picked = rk.All<broker::PickedServerAction>();
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].Idx, 2);
  EXPECT_EQ(picked[0].ID, "fast");
  EXPECT_EQ(picked[0].Server, "127.0.0.1");
  // The ping was held 40 ms: no try with a shorter deadline could take it.
  EXPECT_GE(picked[0].Latency, 40ms);
}

// A 20 ms hold falls between the first two deadlines: it fails all four 15 ms tries and can
// succeed from the 30 ms tries on.
TEST_F(DiscoveryTest, AZoneIsNotTakenInTriesShorterThanItsPing) {
  svc->AddZone("eu-1", 20ms);
  auto zone = NewCloud()->Pick(base::Background(), {}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  ASSERT_TRUE(rk.WaitFor<broker::PickedServerAction>(1));
  EXPECT_GE(rk.All<broker::PickedServerAction>()[0].Latency, 20ms);
  // Every 15 ms try ran out first.
  size_t fifteen = 0;
  // The race logs its deadline as "max_latency" before each try, so counting the 15 ms records
  // shows how many such tries were started.
  for (const auto& r : log->Records()) {
    if (r.message != "Trying to ping a zone endpoint") continue;
    auto v = logs::Find(r, "max_latency");
    if (v && v->duration() == 15ms) ++fifteen;
  }
  EXPECT_EQ(fifteen, 4u);
}

TEST_F(DiscoveryTest, NoUsableZoneEndsThePickAtOnceWithNoZonesError) {
  struct Case {
    std::string name;
    std::string list;  // empty: the zones below
    std::set<std::string> excluded;
    std::string message;
  } cases[] = {
      // First, while the zone list still names eu-1.
      {"all excluded, unknown ids count too", "", {"eu-1", "x", "y"},
       "no more zones available (3 discarded due to previous error)"},
      {"no Datacenters key", "{}", {}, "no zones available"},
      {"empty list", R"({"Datacenters":[]})", {}, "no zones available"},
      {"null list", R"({"Datacenters":null})", {"a"}, "no more zones available (1 discarded due to previous error)"},
  };
  svc->AddZone("eu-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A list set here stays in force for later cases, so a case with an empty list must come
    // before those that replace it.
    if (!c.list.empty()) svc->SetZoneList(c.list);
    auto before = svc->Requests("GET", "/zones").size();
    auto zone = NewCloud()->Pick(base::Background(), c.excluded, 0);
    ASSERT_FALSE(zone);
    // The NoZonesError sits inside a ZonePickFailedError; base::As reaches it through that error's
    // Unwrap.
    auto* nz = base::As<NoZonesError>(zone.error());
    ASSERT_NE(nz, nullptr) << zone.error().Message();
    // The number reported is the size of the excluded set, not the zones really dropped: {"eu-1",
    // "x", "y"} gives 3 although only eu-1 is listed.
    EXPECT_EQ(nz->Discarded(), static_cast<int>(c.excluded.size()));
    EXPECT_NE(base::As<ZonePickFailedError>(zone.error()), nullptr);
    EXPECT_EQ(zone.error().Message(), "failed to pick a zone: " + c.message);
    // The service is shared by the cases, hence the difference. One request per pick shows that
    // the empty result was not retried, although the default allows 65535 attempts.
    EXPECT_EQ(svc->Requests("GET", "/zones").size() - before, 1u);
  }
  EXPECT_EQ(Logged("Retrying an endpoint search"), 0u);
}

TEST_F(DiscoveryTest, ZonesWithOtherSchemesAndExcludedZonesAreNeverPicked) {
  // The two bad zones carry valid lease endpoints, so only their ping URLs can rule them out: one
  // has the scheme ftp, the other has none.
  svc->AddZone({"ftp-zone", "ftp://127.0.0.1/ping", svc->LeaseEndpoint("ftp-zone")});
  svc->AddZone({"no-scheme", "127.0.0.1/ping", svc->LeaseEndpoint("no-scheme")});
  svc->AddZone("excluded");
  svc->AddZone("eu-1", 50ms);
  auto zone = NewCloud()->Pick(base::Background(), {"excluded"}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->ID, "eu-1");
  // The excluded zone would answer without delay and beat eu-1's 50 ms, so it must be dropped
  // before the race, not after it.
  EXPECT_TRUE(svc->Requests("GET", "/ping/excluded").empty());
}

TEST_F(DiscoveryTest, ZonesThatNeverAnswerKeepNoOtherFromBeingPingedInTheSameTry) {
  // Twelve zones: only the ninth answers, and only once every zone of the
  // same try has been asked, so it wins only if a try pings them all.
  constexpr int kZones = 12;
  // The 30 s hold is far beyond the longest deadline of 960 ms, which leaves z8 as the only
  // possible winner.
  for (int i = 0; i < kZones; ++i) svc->AddZone("z" + std::to_string(i), i == 8 ? 0s : 30s);
  struct Try {
    std::set<std::string> asked;
    base::Chan<base::Unit> all = base::MakeChan<base::Unit>();
  };
  struct Tries {
    std::mutex mu;                   // guards by_ctx
    std::map<const void*, Try> by_ctx;  // each try has a context of its own
  };
  auto tries = std::make_shared<Tries>();
  auto inner = std::make_shared<base::http::Transport>();
  base::http::Client counting(base::http::MakeRoundTripper([tries, inner](const base::http::RequestPtr& r) {
    base::Chan<base::Unit> all;
    {
      std::lock_guard<std::mutex> lk(tries->mu);
      // Pings of one try share that try's context, so its address groups them. Requests of
      // different tries never add up to a false total of twelve.
      Try& t = tries->by_ctx[r->ctx.impl().get()];
      // The channel is closed once, by the request that brings the twelfth distinct path; a
      // repeated path fails the insert test and cannot close it again.
      if (t.asked.insert(r->url.path).second && t.asked.size() == kZones) t.all.Close().Ignore();
      // The channel is taken out under the lock and waited on after it is released; waiting with
      // mu held would stop the other eleven pings from registering.
      all = t.all;
    }
    // Waiting on the context as well lets z8's task end with its try if some zone was never asked;
    // otherwise it would block for good.
    if (r->url.path == "/ping/z8") base::Select(base::OnRecv(all, [](base::Unit) {}), base::OnDone(r->ctx));
    return inner->RoundTrip(r);
  }));
  // One pick attempt still contains the whole race of up to 28 tries, but a race that ends without
  // a winner is not run again.
  auto cloud = NewCloud({WithMaxAttempts(1)});
  cloud->WithHTTPClient(counting);
  auto zone = cloud->Pick(base::Background(), {}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->ID, "z8");
}

TEST_F(DiscoveryTest, APingAnsweredWithAnErrorStatusStillCounts) {
  svc->AddZone("eu-1");
  // The race only asks whether a response arrived, so a 500 proves the zone reachable just as a
  // 200 would.
  svc->Script("GET", "/ping/eu-1", {{.status = 500}});
  auto zone = NewCloud()->Pick(base::Background(), {}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->ID, "eu-1");
}

TEST_F(DiscoveryTest, TheCapabilityIsAskedOfTheZoneListAndCarriedByTheZone) {
  svc->AddZone("eu-1");
  // The URL already holds a capability, which the option must replace and not duplicate, while the
  // unrelated b=1 has to survive.
  auto c = New(svc->DiscoveryURL() + "?capability=old&b=1", logs::Slog(log), rk.keeper);
  c->WithCapability("gpu");
  auto zone = c->Pick(base::Background(), {}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->Capability, "gpu");
  auto got = svc->Requests("GET", "/zones");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query.Encode(), "b=1&capability=gpu");
}

TEST_F(DiscoveryTest, AnOverrideReplacesDiscovery) {
  struct Case {
    std::string override_;
    std::string endpoint;
  } cases[] = {
      {"https://lease.example:8443/", "https://lease.example:8443"},
      {"https://lease.example:8443/v1//", "https://lease.example:8443/v1/"},
  };
  // One trailing slash is removed, not all of them: "/v1//" becomes "/v1/", and a bare "/"
  // disappears.
  for (const auto& c : cases) {
    auto cloud = NewCloud();
    cloud->WithOverride(c.override_);
    auto zone = cloud->Pick(base::Background(), {}, 1);
    ASSERT_TRUE(zone) << zone.error().Message();
    EXPECT_EQ(*zone, (Datacenter{"override", c.endpoint, ""}));
  }
  // Both overrides are reported as picks, with the host stripped of its port and a latency of zero
  // since nothing was pinged.
  ASSERT_TRUE(rk.WaitFor<broker::PickedServerAction>(2));
  auto picked = rk.All<broker::PickedServerAction>();
  EXPECT_EQ(picked[0].ID, "override");
  EXPECT_EQ(picked[0].Server, "lease.example");
  EXPECT_EQ(picked[0].Latency, base::Duration(0));
  EXPECT_TRUE(rk.All<broker::DiscoveryRequestedAction>().empty());
  EXPECT_TRUE(svc->Requests("GET", "/zones").empty());

  auto bad = NewCloud();
  // "%zz" is not a valid percent escape, so the URL does not parse.
  bad->WithOverride("http://h/%zz");
  auto zone = bad->Pick(base::Background(), {}, 0);
  ASSERT_FALSE(zone);
  // rfind with start position 0 can match only at the front, which makes this a prefix test; the
  // parser's own text after it is left open.
  EXPECT_EQ(zone.error().Message().rfind("parse endpoint from config: ", 0), 0u) << zone.error().Message();
}

TEST_F(DiscoveryTest, AnUnreachableZoneListIsRetriedUpToTheAttempts) {
  // Binding port 0 yields a free port; once the listener is closed nothing answers there and
  // connecting fails.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string dead = "http://" + (*l)->Address() + "/zones";
  (*l)->Close().Ignore();
  auto c = New(dead, logs::Slog(log), rk.keeper, {WithMaxAttempts(2)});
  auto zone = c->Pick(base::Background(), {}, 0);
  ASSERT_FALSE(zone);
  EXPECT_NE(base::As<ZonePickFailedError>(zone.error()), nullptr);
  EXPECT_EQ(zone.error().Message().rfind("failed to pick a zone: pick endpoint: discovery: ErrTransport: ", 0), 0u)
      << zone.error().Message();
  // Two attempts give two messages, so the last failed attempt is logged as well.
  EXPECT_EQ(Logged("Retrying an endpoint search"), 2u);
}

TEST_F(DiscoveryTest, ARedirectOfTheZoneListIsNotFollowed) {
  svc->AddZone("eu-1");
  svc->Script("GET", "/zones", {{.status = 302, .body = "moved"}});
  // A second attempt would ask for the list again, so the limit of one keeps the 302 as the error
  // that is returned.
  auto zone = NewCloud({WithMaxAttempts(1)})->Pick(base::Background(), {}, 0);
  ASSERT_FALSE(zone);
  EXPECT_NE(zone.error().Message().find("ErrValidator: endpoints list: status=302"), std::string::npos)
      << zone.error().Message();
}

TEST_F(DiscoveryTest, AZoneWhoseHostHasNoIPv4IsRacedUnderItsName) {
  std::string port = svc->URL().substr(svc->URL().rfind(':') + 1);
  svc->AddZone({"eu-1", "http://ping.zone.test:" + port + "/ping/eu-1", svc->LeaseEndpoint("eu-1")});
  base::http::TransportOptions o;
  std::string target = "127.0.0.1:" + port;
  // Every connection goes to the local service whatever name was asked for, so ping.zone.test
  // needs no DNS entry.
  o.dial = [target](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialTCP(ctx, target);
  };
  auto cloud = NewCloud();
  cloud->WithHTTPClient(base::http::Client(std::make_shared<base::http::Transport>(o)));
  // This replaces the lookup on the Cloud itself, before its first use. Its failure must cost only
  // a log line, not the zone.
  cloud->lookupIPv4 = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::Errorf("zero length list of IPv4s returned for {}", host);
  };
  auto zone = cloud->Pick(base::Background(), {}, 0);
  ASSERT_TRUE(zone) << zone.error().Message();
  ASSERT_TRUE(rk.WaitFor<broker::PickedServerAction>(1));
  EXPECT_EQ(rk.All<broker::PickedServerAction>()[0].Server, "ping.zone.test");
  EXPECT_EQ(Logged("Unable to resolve host to IP"), 1u);
}

TEST_F(DiscoveryTest, AnEndedContextEndsThePickWithItsError) {
  svc->AddZone("eu-1", 3s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context ends before Pick is called, so the outcome does not hang on timing; the
  // cancellation must still be found inside the wrapping error.
  cancel();
  auto zone = NewCloud()->Pick(ctx, {}, 0);
  ASSERT_FALSE(zone);
  EXPECT_TRUE(base::Is(zone.error(), base::ErrCanceled()));
  EXPECT_NE(base::As<ZonePickFailedError>(zone.error()), nullptr);
}

TEST_F(DiscoveryTest, CPsListsEachDistinctLeaseEndpointOnce) {
  svc->AddZone({"a", "http://127.0.0.1/ping", "https://cp.example/lease?zone=a"});
  svc->AddZone({"b", "ftp://127.0.0.1/ping", "https://cp.example/lease?zone=b"});
  svc->AddZone({"c", "http://127.0.0.1/ping", "https://cp2.example/lease"});
  auto cps = NewCloud()->CPs(base::Background());
  ASSERT_TRUE(cps) << cps.error().Message();
  // Zones a and b differ only in their query, so they merge once it is replaced, and the next
  // distinct endpoint becomes cp1. The endpoint of c had no query and gains one.
  EXPECT_EQ(*cps, (std::vector<Datacenter>{{"cp0", "https://cp.example/lease?zone=unspecified", ""},
                                           {"cp1", "https://cp2.example/lease?zone=unspecified", ""}}));

  svc->Script("GET", "/zones", {{.status = 500}});
  auto failed = NewCloud()->CPs(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("discovery: discovery: ErrValidator: endpoints list: status=500", 0), 0u)
      << failed.error().Message();
}

// Numeric input is returned before the resolver is involved, so this test needs no network.
TEST(LookupIPv4, ANumericAddressIsItsOwnAnswer) {
  auto ips = LookupIPv4(base::Background(), "127.0.0.1");
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace agent::discovery
