/*
 * Checks how HTTP answers, bad bodies, an unreachable host and ended contexts surface to callers
 * of the lease client. Most tests queue answers for a path on a scripted service, call the client,
 * then compare the result with what the service recorded. A request with no queued answer gets a
 * working lease, which the plain success cases use. Denials and notifications arrive apart from
 * the call's result, so they are waited for before being read. Endpoint filtering is checked
 * directly, without the service.
 */
#include "agent/pkg/lease/fixture_test.h"
#include "agent/pkg/lease/requests/requests.h"
#include "agent/pkg/lease/routing.h"
#include "base/encoding.h"

namespace agent::lease {
namespace {

using testing::leaseservice::Answer;

// Each row gives one answer and how ObtainLease must report it. Three attempts mean that
// EndsObtaining rejects the error. The 401 is both retried and permanent because it is wrapped
// after the loop, while the outdated client and the 429 are wrapped within their first attempt.
TEST_F(LeaseClientTest, ObtainMapsEveryStatusToItsKind) {
  struct Case {
    std::string name;
    Answer answer;
    size_t attempts;       // requests the service sees
    bool permanent;        // wrapped in PermanentLeaseObtainError
    // For permanent rows this must find the inner error through the PermanentLeaseObtainError
    // wrapper.
    std::function<bool(const base::Error&)> kind;
    std::string text;      // a part of the error text
  } cases[] = {
      {"401", {.status = 401}, 3, true, [](auto& e) { return base::As<UnauthorizedForLeaseError>(e) != nullptr; },
       "unauthorized to call the service"},
      {"402 quota", {.status = 402, .body = R"({"title":"Payment Required","details":{"reason":"QUOTA"}})"}, 1, false,
       [](auto& e) { return base::As<LeaseDeniedError>(e) != nullptr; }, "access denied: Service quota exceeded"},
      {"402 disabled", {.status = 402, .body = R"({"title":"t","details":{"reason":"DISABLED"}})"}, 1, false,
       [](auto& e) { return base::As<LeaseDeniedError>(e) != nullptr; }, "access denied: Service disabled"},
      {"402 other", {.status = 402, .body = R"({"title":"Card expired","details":{"reason":7}})"}, 1, false,
       [](auto& e) { return base::As<LeaseDeniedError>(e) != nullptr; }, "access denied: Card expired"},
      {"402 unreadable", {.status = 402, .body = "<html>"}, 1, false,
       [](auto& e) { return base::As<LeaseDeniedError>(e) != nullptr; }, "access denied: Payment required"},
      {"403 client too old", {.status = 403, .body = "Client too old"}, 1, true,
       [](auto& e) { return base::As<OutdatedClientVersionError>(e) != nullptr; },
       "client version too old and not supported, please upgrade"},
      {"403 other", {.status = 403, .body = "forbidden today"}, 3, false,
       [](auto& e) { return base::IsKind(e, requests::ErrValidator); }, "forbidden today"},
      {"410", {.status = 410}, 1, false, [](auto& e) { return base::As<NoLeaseFoundError>(e) != nullptr; },
       "worker not found"},
      {"429", {.status = 429}, 1, true, [](auto& e) { return base::As<TooManyConcurrentLeasesError>(e) != nullptr; },
       "too many concurrent requests"},
      {"503", {.status = 503}, 1, false, [](auto& e) { return base::As<NoLeaseAvailableError>(e) != nullptr; },
       "no worker available in eu-1"},
      {"400 with a notification", {.status = 400, .body = R"({"notification":{"title":"Maintenance","level":2}})"},
       3, false, [](auto& e) { return base::IsKind(e, requests::ErrValidator); },
       R"({"notification":{"title":"Maintenance","level":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = svc->LeasePath(zone.ID);
    // The service's record grows from row to row, so attempts are counted as a difference.
    size_t before = svc->Requests("POST", path).size();
    // One answer per expected attempt: a surplus request would get the default lease, and the
    // ASSERT_FALSE below would fail.
    svc->Script("POST", path, std::vector<Answer>(c.attempts, c.answer));
    auto got = client->ObtainLease(base::Background(), zone, "", key, 0);
    ASSERT_FALSE(got);
    const base::Error& err = got.error();
    EXPECT_TRUE(c.kind(err)) << err.Message();
    EXPECT_EQ(base::As<PermanentLeaseObtainError>(err) != nullptr, c.permanent) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    EXPECT_EQ(svc->Requests("POST", path).size() - before, c.attempts);
  }
  // These come from the 401 row, one for each of its three attempts, the last included.
  EXPECT_EQ(Logged("Unauthorized for lease, retrying to refresh an access token..."), 3u);

  // Four 402 rows submit one action each. Rows run in turn, so the indexes below follow table
  // order.
  ASSERT_TRUE(rk.WaitFor<broker::AccessDeniedAction>(4));
  auto denied = rk.All<broker::AccessDeniedAction>();
  // The QUOTA reason decides the text, not the body's title "Payment Required".
  EXPECT_EQ(denied[0].ShortReason, "Service quota exceeded");
  EXPECT_EQ(denied[0].Reason,
            "You\u2019ve reached the monthly limit of cloud runtime. Consider upgrading for unlimited cloud usage, or "
            "run containers locally.");
  EXPECT_EQ(denied[1].ShortReason, "Service disabled");
  // A reason that is not a string, here 7, falls back to the body's title.
  EXPECT_EQ(denied[2].ShortReason, "Card expired");
  // The body "<html>" offers neither reason nor title, so both texts are defaults.
  EXPECT_EQ(denied[3].ShortReason, "Payment required");
  EXPECT_EQ(denied[3].Reason, "This account is denied further access to the service. Please upgrade to continue.");

  // The 400 row is tried three times and each answer carries the notification, hence three.
  ASSERT_TRUE(WaitNotifications(3));
  std::lock_guard<std::mutex> lk(mu);
  // All three are identical, so the order in which the background tasks finish does not matter.
  // The outer "notification" key is gone because just its value is passed on.
  EXPECT_EQ(notifications.back(), R"({"title":"Maintenance","level":2})");
}

// Comparing the whole message, not a part, proves that a denial comes back without the prefix the
// request builder adds to validator errors. The 503 half checks that the error names the zone that
// was asked.
TEST_F(LeaseClientTest, ADenialIsReturnedByItselfAndAnyZoneMatchesNoLeaseAvailable) {
  svc->Script("POST", svc->LeasePath(zone.ID), {{.status = 402, .body = R"({"details":{"reason":"QUOTA"}})"}});
  auto denied = client->ObtainLease(base::Background(), zone, "", key, 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "access denied: Service quota exceeded");

  svc->Script("POST", svc->LeasePath(zone.ID), {{.status = 503}});
  auto none = client->ObtainLease(base::Background(), zone, "", key, 0);
  ASSERT_FALSE(none);
  auto* na = base::As<NoLeaseAvailableError>(none.error());
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(na->zone, "eu-1");
}

TEST_F(LeaseClientTest, ObtainSendsTheRequestTheServiceExpects) {
  auto got = client->ObtainLease(DiagnosisContext(base::Background(), true), zone, "lease-0", key, 1);
  ASSERT_TRUE(got) << got.error().Message();
  // Nothing was scripted, so this is the service's default lease.
  EXPECT_EQ(got->ID, "lease-1");
  EXPECT_EQ(got->LeaseExtensionEndpoint, svc->ExtensionEndpoint("lease-1"));

  auto req = svc->Requests("POST", svc->LeasePath(zone.ID));
  ASSERT_EQ(req.size(), 1u);
  // The whole body is compared, which also fixes the field order and the Base64 form of the key's
  // wire bytes.
  EXPECT_EQ(req[0].body, R"({"previousLeaseId":"lease-0","sshPubKey":{"keyType":"ssh-ed25519","key":")" +
                             base::Base64Encode(key.Wire) + R"("}})");
  EXPECT_EQ(req[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(req[0].header.Get("X-QXC-Client-Self-Diagnosis"), "true");

  ASSERT_TRUE(client->ObtainLease(base::Background(), zone, "", key, 1));
  // The record now holds both requests, so index 1 is the second.
  req = svc->Requests("POST", svc->LeasePath(zone.ID));
  // Outside a diagnosis the header is still sent, with the value "false".
  EXPECT_EQ(req[1].header.Get("X-QXC-Client-Self-Diagnosis"), "false");
  // An empty previous ID goes out as an empty string and is not omitted.
  EXPECT_NE(req[1].body.find(R"("previousLeaseId":"")"), std::string::npos);
}

// A null uri or a string that does not parse as a URL costs just that endpoint, while a uri of the
// wrong JSON type fails the whole lease.
TEST_F(LeaseClientTest, AnUnparsableEndpointIsLeftOutAndTheLeaseStillObtained) {
  // The first uri lacks its closing bracket and the second is null, so one of three is usable.
  svc->Script("POST", svc->LeasePath(zone.ID),
              {{.body = R"({"id":"w-1","connectEndpoints":[{"uri":"tcp://[::1"},{"uri":null},{"uri":"wss://h/c"}]})"}});
  auto got = client->ObtainLease(base::Background(), zone, "", key, 0);
  ASSERT_TRUE(got) << got.error().Message();
  auto endpoints = WithAllEndpoints(*got).Endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].String(), "wss://h/c");

  // A decoding failure does not end the retries, so the bad answer is needed three times; a
  // default answer to a later attempt would succeed.
  svc->Script("POST", svc->LeasePath(zone.ID), std::vector<Answer>(3, Answer{.body = R"({"connectEndpoints":[{"uri":5}]})"}));
  auto bad = client->ObtainLease(base::Background(), zone, "", key, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::IsKind(bad.error(), requests::ErrHandler)) << bad.error().Message();
}

TEST(Endpoints, OnlyTunneledKeepsWebsocketEndpointsInOrder) {
  Lease l;
  for (const char* u : {"tcp://h:22", "wss://h/a", "ws://h/b", "ssh://h"}) {
    auto parsed = base::url::Parse(u);
    ASSERT_TRUE(parsed);
    l.ConnectEndpoints.push_back(Endpoint{ParsedURL{*parsed}});
  }
  auto texts = [](const SpecificEndpointsLease& s) {
    std::vector<std::string> out;
    for (const auto& u : s.Endpoints()) out.push_back(u.String());
    return out;
  };
  // With true, ws and wss stay in their original order; with false nothing is filtered out.
  EXPECT_EQ(texts(WithSpecificEndpoints(l, OnlyTunneled(true))), (std::vector<std::string>{"wss://h/a", "ws://h/b"}));
  EXPECT_EQ(texts(WithSpecificEndpoints(l, OnlyTunneled(false))),
            (std::vector<std::string>{"tcp://h:22", "wss://h/a", "ws://h/b", "ssh://h"}));
}

TEST_F(LeaseClientTest, UnreachableServiceAndEndedContexts) {
  // Relies on nothing listening on local port 1, so that the connection fails.
  discovery::Datacenter dead{"eu-1", "http://127.0.0.1:1/lease", ""};
  auto refused = client->ObtainLease(base::Background(), dead, "", key, 0);
  ASSERT_FALSE(refused);
  // Searching with rfind at position 0 tests for a prefix; the rest of the text depends on the
  // platform.
  EXPECT_EQ(refused.error().Message().rfind("call [http://127.0.0.1:1/lease] failed: ", 0), 0u)
      << refused.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = client->ObtainLease(ctx, zone, "", key, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(base::As<PermanentLeaseObtainError>(cancelled.error()), nullptr) << cancelled.error().Message();
  // The cause must stay reachable through the permanent wrapper, so callers can tell a
  // cancellation from a refusal.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled()));

  // The answer takes 30 seconds and the context allows 100 ms, so the deadline ends the call.
  svc->Script("POST", svc->LeasePath(zone.ID), {{.delay = std::chrono::seconds(30)}});
  auto [short_ctx, c2] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto timed = client->ObtainLease(short_ctx, zone, "", key, 0);
  ASSERT_FALSE(timed);
  // The prefix ObtainLease adds must come outermost, ahead of the text added by the attempt.
  EXPECT_EQ(timed.error().Message().rfind("endpoint timed out: ", 0), 0u) << timed.error().Message();
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded()));
}

TEST_F(LeaseClientTest, ConnectionDetailsGoToTheWorkersPathOnTheLeaseHost) {
  // The query is there to show that it survives when the path is replaced.
  discovery::Datacenter cp{"cp0", svc->URL() + "/lease?zone=unspecified", ""};
  auto got = client->ObtainLeaseConnectionDetails(base::Background(), cp, "w-7", key);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "w-7");
  auto req = svc->Requests("POST", "/lease/w-7/connection");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].query.Get("zone"), "unspecified");
  EXPECT_EQ(req[0].body, R"({"sshPubKey":{"keyType":"ssh-ed25519","key":")" + base::Base64Encode(key.Wire) + R"("}})");

  // One answer is enough because this call does not retry.
  svc->Script("POST", "/lease/w-7/connection", {{.status = 500}});
  auto failed = client->ObtainLeaseConnectionDetails(base::Background(), cp, "w-7", key);
  ASSERT_FALSE(failed);
  // The builder's default status error appears in full, as this call installs no validator of its
  // own.
  EXPECT_EQ(failed.error().Message(), "connection details: ErrValidator: response error for " + svc->URL() +
                                          "/lease/w-7/connection?zone=unspecified: unexpected status: 500");
}

}  // namespace
}  // namespace agent::lease
