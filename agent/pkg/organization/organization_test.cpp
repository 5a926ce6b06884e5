/*
 * Tests the organization records by themselves and the client against a test cloud. The client
 * tests build their client with the cloud's address as an option, then check the decoded value or
 * the wrapped error, the request the cloud received and the messages the recording logger kept.
 * One test runs the full chain, from a refresh token through an issued access token to the
 * organization's name; the others go without sign-in.
 */
#include "agent/pkg/organization/client.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/sources.h"
#include "agent/pkg/transport/transport.h"
#include "base/json/codec.h"
#include "testing/cloud/cloud.h"

namespace agent::organization {
namespace {

using testing::cloud::Account;
using testing::cloud::Role;
using testing::cloud::TestCloud;

// The first case shows that an own name wins over the engine organization's. In the last, both
// fallback names are set, yet the unlisted type "QXC" gives an empty text.
TEST(OrganizationTest, DisplayNameTable) {
  struct Case {
    std::string name;
    Organization org;
    std::string want;
  } cases[] = {
      {"own name", {.Name = "Acme", .Type = "VELKOR", .Velkor = {"acme-hub"}}, "Acme"},
      {"engine organization", {.Type = "VELKOR", .Velkor = {"acme-hub"}}, "acme-hub"},
      {"personal account", {.Type = "VELKOR_PERSONAL_ACCOUNT", .Personal = {"jo"}}, "jo"},
      {"other type", {.Type = "QXC", .Personal = {"jo"}, .Velkor = {"x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.org.DisplayName(), c.want) << c.name;
}

// "a, ,b" keeps its blank middle piece as an empty text, and "a," ends with one, so the number of
// URLs is the number of commas plus one. Only an empty text gives an empty list.
TEST(OrganizationTest, PrivateRegistryURLsTable) {
  struct Case {
    std::string urls;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a, ,b", {"a", "", "b"}},
      {" https://r1.example , https://r2.example", {"https://r1.example", "https://r2.example"}},
      {"a,", {"a", ""}},
  };
  for (const auto& c : cases) {
    Settings s{.RegistryProxy = {.Urls = c.urls, .Globs = "team/*"}};
    EXPECT_EQ(s.PrivateRegistryURLs(), c.want) << c.urls;
    EXPECT_EQ(s.PrivateRegistryGlobs(), "team/*");
  }
}

class OrganizationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    rec = std::make_shared<logs::RecordingHandler>();
    // The default transport made in Make carries no token source, so the cloud must accept
    // requests without a bearer token.
    cloud->SetRequireBearer(false);
  }
  // The URL option replaces the default root, so that requests reach the test cloud instead of the
  // real API.
  Client Make(base::http::Client http = transport::New()) {
    return NewClient(logs::Slog(rec), std::move(http), {WithURL(cloud->APIURL())});
  }

  std::unique_ptr<TestCloud> cloud;
  std::shared_ptr<logs::RecordingHandler> rec;
};

TEST_F(OrganizationClientTest, CurrentOrganizationThroughTheSignInChain) {
  // Turns the check back on, so the call can succeed only if the transport obtains an access token
  // and sends it.
  cloud->SetRequireBearer(true);
  token::Settings ts = token::DefaultSettings();
  // Both addresses have to point at the test cloud before the source is made from these settings,
  // or the refresh would leave for the default ones.
  ts.auth_url = cloud->AuthURL();
  ts.web_url = cloud->WebURL();
  base::json::Value claims;
  claims["sub"] = "auth0|1";
  cloud->AddRefreshToken("rt-1", Account{ts.user_client_id, claims});
  // The name is empty so that DisplayName must fall back to the personal user name. "createdAt"
  // has no field in the record and must be ignored, not refused.
  cloud->SetOrganization(
      R"({"id":{"qxc":"org-42"},"name":"","enabled":true,"type":"VELKOR_PERSONAL_ACCOUNT",)"
      R"("personal":{"username":"jo"},"velkor":{"orgname":""},"createdAt":"2024-01-01"})");
  auto src = token::NewSource(std::string(token::kUserTokenPrefix) + "rt-1", nullptr, ts);
  Client c = Make(transport::New(transport::WithAuth(src),
                                 transport::WithAccountContext(transport::kAccountContextHeader, "org-42"),
                                 transport::WithInstallationID("iid")));
  auto org = c.GetCurrentOrganization(base::Background());
  ASSERT_TRUE(org.ok()) << org.error().Message();
  // Name and the engine organization's name are left out because the answer gives them as empty,
  // which equals their defaults.
  EXPECT_EQ(*org, (Organization{.ID = {"org-42"}, .Enabled = true, .Type = "VELKOR_PERSONAL_ACCOUNT",
                                .Personal = {"jo"}}));
  EXPECT_EQ(org->DisplayName(), "jo");
  auto sent = cloud->Requests(Role::kAPI, "/organizations/current").at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header.Get("Accept"), "application/json");
  // The bearer value is compared with the token the cloud issued, which proves that the refresh
  // token was exchanged and not sent to the API itself.
  EXPECT_EQ(sent.header.Get("Authorization"), "Bearer " + cloud->IssuedAccessTokens().at(0));
  EXPECT_EQ(sent.header.Get(transport::kAccountContextHeader), "org-42");
}

TEST_F(OrganizationClientTest, SettingsAreRead) {
  cloud->SetSettings(R"({"registryProxy":{"urls":"https://r1, https://r2","globs":"team/*"}})");
  auto s = Make().GetSettings(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->PrivateRegistryURLs(), (std::vector<std::string>{"https://r1", "https://r2"}));
  EXPECT_EQ(s->PrivateRegistryGlobs(), "team/*");
}

TEST_F(OrganizationClientTest, FailuresAreWrappedAndLogged) {
  // One case fails at the status, the other when the body is decoded, so both ways out of the
  // shared helper are covered.
  struct Case {
    std::string name;
    testing::cloud::Answer answer;
    std::string want_suffix;
  } cases[] = {
      {"status", {.status = 500, .body = "{}"}, ": unexpected status: 500"},
      {"not json", {.status = 200, .body = "<html>"}, "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    cloud->Script(Role::kAPI, "/organizations/current", {c.answer});
    cloud->Script(Role::kAPI, "/settings", {c.answer});
    // Drops the records of the case before, so that the exact list below holds only what these two
    // calls logged.
    rec->Clear();
    auto org = Make().GetCurrentOrganization(base::Background());
    ASSERT_FALSE(org.ok()) << c.name;
    const std::string msg = org.error().Message();
    EXPECT_EQ(msg.rfind("current organization: ", 0), 0u) << msg;
    // Only the start and the end of the text are compared here, since the middle differs between
    // the cases. substr would throw if the message were shorter than the suffix.
    EXPECT_EQ(msg.substr(msg.size() - c.want_suffix.size()), c.want_suffix) << msg;
    auto s = Make().GetSettings(base::Background());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message().rfind("settings: ", 0), 0u) << s.error().Message();
    // The order follows the calls above, and the exact list also shows that each failure is logged
    // once.
    EXPECT_EQ(rec->Messages(),
              (std::vector<std::string>{"Failed to get current organization", "Failed to retrieve organization settings"}))
        << c.name;
  }
  // Spells out one complete message, with the prefix, the requested URL and the status.
  cloud->Script(Role::kAPI, "/organizations/current", {{.status = 503}});
  auto org = Make().GetCurrentOrganization(base::Background());
  EXPECT_EQ(org.error().Message(),
            "current organization: response error for " + cloud->APIURL() + "/organizations/current: unexpected status: 503");
  // The last record belongs to the call just made; its component shows that NewClient's tag
  // reaches the messages of the client.
  auto records = rec->Records();
  EXPECT_EQ(logs::Find(records.back(), "component")->str(), "organizations-client");
}

TEST_F(OrganizationClientTest, AbsolutePathsReplaceThePathOfTheBaseURL) {
  // The prefix disappears because the request path starts with "/". A deployment below a path
  // prefix can therefore not be reached through the base URL alone.
  Client c = NewClient(logs::Slog(rec), transport::New(), {WithURL(cloud->APIURL() + "/some/prefix/")});
  ASSERT_TRUE(c.GetSettings(base::Background()).ok());
  EXPECT_EQ(cloud->Requests(Role::kAPI, "/settings").size(), 1u);
}

TEST_F(OrganizationClientTest, OptionsRunInOrderAfterTheDefaults) {
  std::vector<std::string> seen;
  // Builds an option that changes nothing and notes the URL it was handed, which makes the state
  // between the other options visible.
  auto note = [&](std::string tag) -> Option {
    return [&seen, tag](base::url::URL u, logs::Slog l, base::http::Client c) {
      seen.push_back(tag + " " + u.String());
      return std::make_tuple(std::move(u), std::move(l), std::move(c));
    };
  };
  // No request is made, so nothing has to listen at this address. The first note sees the default
  // root and the second the replaced one.
  Client c = NewClient(logs::Slog(rec), transport::New(), {note("first"), WithURL("http://127.0.0.1:9"), note("second")});
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + DefaultURL(), "second http://127.0.0.1:9"}));
  EXPECT_EQ(c.url().String(), "http://127.0.0.1:9");
}

// Compares the whole text, so a renamed key or a changed field order in the record's declaration
// fails here; a rename would also keep earlier saved state from being read in full.
TEST(OrganizationJSONTest, StateFileForm) {
  Organization o{.ID = {"o1"}, .Name = "n", .Enabled = true, .Type = "QXC", .Personal = {"p"}, .Velkor = {"v"}};
  auto text = base::json::Marshal(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":{"qxc":"o1"},"name":"n","enabled":true,"type":"QXC","personal":{"username":"p"},"velkor":{"orgname":"v"}})");
}

}  // namespace
}  // namespace agent::organization
