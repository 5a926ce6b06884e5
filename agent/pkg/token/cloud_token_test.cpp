/*
 * Checks that each prefix selects its client identifier and that parsing sorts a text into a
 * refresh token or an access token. The parse cases run through one table, whose case names label
 * the failures.
 */
#include "agent/pkg/token/cloud_token.h"

#include <gtest/gtest.h>

namespace agent::token {
namespace {

// Held as std::string because the cases below join them with literals, which a string_view does
// not support.
const std::string kUsr(kUserTokenPrefix);
const std::string kSvc(kServiceTokenPrefix);

TEST(CloudTokenTest, PrefixesShareTheStemAndSelectTheClient) {
  EXPECT_EQ(kUsr.size(), 11u);
  EXPECT_EQ(kSvc.size(), 11u);
  // The shared stem is the first seven characters, "qv_qxc_"; the two prefixes differ after it.
  EXPECT_EQ(kUsr.substr(0, 7), kSvc.substr(0, 7));
  Settings s = DefaultSettings();
  EXPECT_EQ(ClientIDForPrefix(kUsr, s), "Wq4Lb8TzRn2Vc6XpHs0Jd3Mk5Ye7Gf1A");
  EXPECT_EQ(ClientIDForPrefix(kSvc, s), "Pm9Dx2Kv7Bq4Nw1Zt8Hc5Lr3Fj6Sg0Ea");
  EXPECT_EQ(ClientIDForPrefix("qv_qxc_xyz_", s), "");
}

TEST(CloudTokenTest, ParseTable) {
  const base::Time kRefreshAtOnce(std::chrono::seconds(1));
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string prefix, refresh, access;
  } cases[] = {
      {"user token", kUsr + "rt-abc", true, kUsr, "rt-abc", ""},
      {"service token", kSvc + "rt-svc", true, kSvc, "rt-svc", ""},
      {"blanks around", "  \t" + kUsr + "rt-abc\n ", true, kUsr, "rt-abc", ""},
      {"prefix alone", kSvc, true, kSvc, "", ""},
      {"prefix in upper case", "QV_QXC_USR_rt-abc", false, "", "", "QV_QXC_USR_rt-abc"},
      {"unknown prefix kept untrimmed", " eyJhbGciOi.x.y", false, "", "", " eyJhbGciOi.x.y"},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    ParsedCloudToken p = ParseCloudToken(c.text);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    EXPECT_EQ(p.prefix, c.prefix) << c.name;
    EXPECT_EQ(p.token.RefreshToken, c.refresh) << c.name;
    EXPECT_EQ(p.token.AccessToken, c.access) << c.name;
    // The expiry is checked for recognised prefixes alone, as the parser sets none otherwise.
    if (c.ok) {
      EXPECT_EQ(p.token.Expiry, kRefreshAtOnce) << c.name;
      // At 1700000000 seconds the expiry of second 1 is long past.
      EXPECT_FALSE(p.token.Valid(base::Time(std::chrono::seconds(1700000000)))) << c.name;
    }
  }
}

}  // namespace
}  // namespace agent::token
