/*
 * Sends a POST through a hand-built transportWithHeaders to a scripted test cloud and checks three
 * views of it: what the server received, what became of the caller's request and what was logged.
 * A fake clock makes the logged time until the rate-limit reset exact. The second test sends
 * nothing: it checks the shared client's time-out and the addresses and scopes that OAuthConfig
 * gives.
 */
#include "agent/pkg/token/oauth_client.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/version/version.h"
#include "testing/cloud/cloud.h"

namespace agent::token {
namespace {

using testing::cloud::Role;

TEST(OAuthClientTest, AddsTheUserAgentAndLogsRateLimits) {
  auto cloud = testing::cloud::TestCloud::Start();
  ASSERT_TRUE(cloud.ok());
  // The clock stands 90 seconds before the scripted X-Ratelimit-Reset: 1700000090 - 1700000000 =
  // 90, the reset-in expected below.
  base::FakeClock clock(base::Time(std::chrono::seconds(1700000000)));
  (*cloud)->Script(Role::kAuth, "/oauth/token",
                   {{.status = 429,
                     .headers = {{"X-Ratelimit-Limit", "30"},
                                 {"X-Ratelimit-Remaining", "0"},
                                 {"X-Ratelimit-Reset", "1700000090"}}}});
  auto rec = std::make_shared<logs::RecordingHandler>();
  logs::SetLogger(logs::Slog(rec));

  base::http::Client client(std::make_shared<transportWithHeaders>(
      base::http::DefaultTransport(),
      std::vector<std::pair<std::string, std::string>>{{"User-Agent", version::UserAgent()}}, clock));
  auto req = base::http::NewRequest(base::Background(), "POST", (*cloud)->AuthURL() + "/oauth/token",
                                    base::http::StringBody("grant_type=refresh_token"));
  ASSERT_TRUE(req.ok());
  (*req)->header.Set("User-Agent", "caller/1");
  // A 429 is still an answer, so Do succeeds and the status shows up in the log record instead of
  // an error.
  auto resp = client.Do(*req);
  // The default logger goes back before the checks that follow, since a failing ASSERT leaves the
  // test at once.
  logs::SetLogger(logs::DefaultLogger());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  (*resp)->body->Close().Ignore();

  auto got = (*cloud)->Requests(Role::kAuth, "/oauth/token");
  ASSERT_EQ(got.size(), 1u);
  // The order matters: the agent's value is added behind the caller's and does not replace it.
  EXPECT_EQ(got[0].header.Values("User-Agent"), (std::vector<std::string>{"caller/1", version::UserAgent()}));
  EXPECT_EQ((*req)->header.Values("User-Agent"), (std::vector<std::string>{"caller/1"}));

  std::vector<logs::Record> records;
  for (const auto& r : rec->Records())
    if (r.message == "Requested oauth token") records.push_back(r);
  ASSERT_EQ(records.size(), 1u);
  const logs::Record& r = records[0];
  EXPECT_EQ(r.level, logs::Level::Trace);
  EXPECT_EQ(logs::Find(r, "url")->str(), (*cloud)->AuthURL() + "/oauth/token");
  EXPECT_EQ(logs::Find(r, "status")->str(), "429 Too Many Requests");
  EXPECT_EQ(logs::Find(r, "x-ratelimit-limit")->str(), "30");
  EXPECT_EQ(logs::Find(r, "x-ratelimit-remaining")->str(), "0");
  EXPECT_EQ(logs::Find(r, "x-ratelimit-reset")->str(), "1700000090");
  EXPECT_EQ(logs::Find(r, "reset-in")->duration(), std::chrono::seconds(90));
}

TEST(OAuthClientTest, ProcessClientHasTheFifteenSecondTimeout) {
  EXPECT_EQ(OAuthHTTPClient().timeout, std::chrono::seconds(15));
  Settings s = DefaultSettings();
  // Two different hosts show which setting feeds which endpoint.
  s.auth_url = "https://auth.test";
  s.web_url = "https://app.test";
  oauth2::Config cfg = OAuthConfig("cid", s);
  EXPECT_EQ(cfg.ClientID, "cid");
  EXPECT_EQ(cfg.Endpoint.TokenURL, "https://auth.test/oauth/token");
  EXPECT_EQ(cfg.Endpoint.AuthURL, "https://app.test/oauth/client/authorize");
  EXPECT_EQ(cfg.Scopes, (std::vector<std::string>{"openid", "profile", "offline_access", "email"}));
}

}  // namespace
}  // namespace agent::token
