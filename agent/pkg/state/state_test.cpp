/*
 * Checks the file form of a State and the queries on it. The StateFile tests work on strings
 * alone: they encode a State and look at the text, decode it into a fresh State and compare, or
 * feed in bad text. The StateQueries tests set fields directly and involve no JSON.
 */
#include "agent/pkg/state/state.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace agent::state {
namespace {

// Compared as a whole, so key order, indent and the last line feed all count. The keys leases,
// endpoint, token and last_login are missing because they are omitted when empty.
constexpr const char* kDefaultFile = R"({
  "runtime": {},
  "organization": {
    "id": {
      "qxc": ""
    },
    "name": "",
    "enabled": false,
    "type": "",
    "personal": {
      "username": ""
    },
    "velkor": {
      "orgname": ""
    }
  },
  "autostart": true,
  "account_context": "",
  "profile": {
    "account_type": "",
    "service_account_id": "",
    "features": {
      "TurboMode": false
    },
    "name": "",
    "email": "",
    "nickname": "",
    "org_id": "",
    "picture": "",
    "sub": "",
    "auth_type": "",
    "auth_name": ""
  }
}
)";

TEST(StateFile, DefaultStateIsWrittenInFileForm) {
  auto text = EncodeState(DefaultState());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, kDefaultFile);
}

TEST(StateFile, FieldsAppearInOrderWithEscapes) {
  State s = DefaultState();
  s.Endpoint = "127.0.0.1:<1>&";
  s.CloudToken = "qv_qxc_usr_abc";
  s.Runtime = Runtime{"local", "ctx"};
  s.LastLogin = *base::ParseRFC3339("2024-03-01T10:20:30.5Z");
  s.Leases.push_back(Lease{"lease-1", UsedDatacenter{"dc1", "https://dc1", "gpu"},
                           *base::ParseRFC3339("2024-03-01T10:00:00Z")});
  auto text = EncodeState(s);
  ASSERT_TRUE(text.ok());
  const std::string& t = *text;
  auto at = [&](const char* key) { return t.find(key); };
  // A missing key gives npos, the largest position, so the comparison also fails when its
  // left-hand key is absent.
  EXPECT_LT(at("\"leases\""), at("\"endpoint\""));
  EXPECT_LT(at("\"endpoint\""), at("\"token\""));
  EXPECT_LT(at("\"token\""), at("\"runtime\""));
  EXPECT_LT(at("\"organization\""), at("\"last_login\""));
  EXPECT_LT(at("\"last_login\""), at("\"autostart\""));
  EXPECT_NE(t.find(R"("endpoint": "127.0.0.1:\u003c1\u003e\u0026")"), std::string::npos);
  // UsedDatacenter gives its fields no key names, so the member names serve as keys, capitals
  // included.
  EXPECT_NE(t.find(R"("ID": "dc1",)"), std::string::npos);
  EXPECT_NE(t.find(R"("LeaseEndpoint": "https://dc1",)"), std::string::npos);
  EXPECT_NE(t.find(R"("local_name": "ctx")"), std::string::npos);
  EXPECT_EQ(t.back(), '\n');

  State back;
  ASSERT_FALSE(DecodeState(t, &back));
  EXPECT_EQ(back, s);
}

// Keeps two kinds of empty slot apart: a present but empty Lease is written as an object with the
// zero time, an absent one as null, and both come back as they were.
TEST(StateFile, EmptyLeaseHasTheZeroInstant) {
  State s = DefaultState();
  s.Leases.push_back(Lease{});
  s.Leases.push_back(std::nullopt);
  auto text = EncodeState(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("last_activity": "0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text->find("    null\n"), std::string::npos);

  State back;
  ASSERT_FALSE(DecodeState(*text, &back));
  ASSERT_EQ(back.Leases.size(), 2u);
  EXPECT_EQ(back.Leases[0], Lease{});
  EXPECT_FALSE(back.Leases[1].has_value());
}

TEST(StateFile, TimesKeepTheirFraction) {
  State s;
  // With nine digits, a writer that dropped the fraction would give back 10:20:30 and fail the
  // comparison.
  s.LastLogin = *base::ParseRFC3339("2024-03-01T10:20:30.123456789Z");
  auto text = EncodeState(s);
  ASSERT_TRUE(text.ok());
  State back;
  ASSERT_FALSE(DecodeState(*text, &back));
  EXPECT_EQ(back.LastLogin, s.LastLogin);
}

// The cases are, in turn, text that is no JSON, an object where a list belongs, a time that does
// not parse, and a string where a bool belongs.
TEST(StateFile, DecodeRejectsWhatIsNoState) {
  const char* cases[] = {"not json", R"({"leases": {"a": 1}})", R"({"last_login": "yesterday"})",
                         R"({"autostart": "yes"})"};
  for (const char* text : cases) {
    State s;
    EXPECT_TRUE(DecodeState(text, &s)) << text;
  }
}

TEST(StateQueries, LeaseOfASlot) {
  State s;
  Lease l{"id-2", {}, {}};
  s.Leases = {std::nullopt, Lease{}, l};
  EXPECT_EQ(s.Lease(2), l);
  EXPECT_EQ(s.Lease(0), Lease{});  // absent entry
  EXPECT_EQ(s.Lease(1), Lease{});
  EXPECT_EQ(s.Lease(7), Lease{});  // past the end
  EXPECT_EQ(s.Lease(-1), Lease{});
}

TEST(StateQueries, Predicates) {
  State s = DefaultState();
  EXPECT_FALSE(s.IsSignedIn());
  EXPECT_FALSE(s.SelectedRuntime().second);
  EXPECT_FALSE(s.HasOrganization());
  EXPECT_FALSE(s.IsQXCDisabled());

  s.CloudToken = "x";
  s.Runtime.Type = "embedded";
  s.Profile.AuthType = "custom";
  s.Profile.AccountType = "service";
  s.Organization.Personal.Username = "jo";
  EXPECT_TRUE(s.IsSignedIn());
  EXPECT_EQ(s.SelectedRuntime(), std::make_pair(Runtime{"embedded", ""}, true));
  EXPECT_TRUE(s.IsVelkorDesktopAuth());
  EXPECT_TRUE(s.IsServiceAccountAuth());
  EXPECT_TRUE(s.HasOrganization());
  // Enabled is still false here, but that counts only once an organization is set, which the
  // username alone brings about.
  EXPECT_TRUE(s.IsQXCDisabled());
  s.Organization.Enabled = true;
  EXPECT_FALSE(s.IsQXCDisabled());
}

}  // namespace
}  // namespace agent::state
