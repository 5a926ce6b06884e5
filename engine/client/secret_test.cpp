// The secret and config operations against the test engine.
#include "engine/api/types/drove/secret.h"

#include <gtest/gtest.h>

#include "engine/api/types/drove/config.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace drove = api::types::drove;

class SecretTest : public EngineTest {
 protected:
  // Returns the single request recorded for route. A wrong count is reported without stopping the
  // test, and when there is none an empty record comes back, because front() on an empty vector is
  // undefined.
  engineserver::RecordedRequest Only(std::string_view route) {
    auto got = srv->RequestsTo(route);
    EXPECT_EQ(got.size(), 1u) << route;
    return got.empty() ? engineserver::RecordedRequest{} : got.front();
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, SecretTest, ::testing::Values(true, false), ListenerName);

// All ten calls run while the table is being filled, so by the time the loop starts each error is
// already there, and the final check on the recorded requests covers every call at once.
TEST_P(SecretTest, EveryOperationIsRefusedBelowItsAPIVersionWithoutSendingAnything) {
  const auto ctx = base::Background();
  auto old = NewClient({WithVersion("1.24")});
  // A borrowed pointer: old owns the client and has to stay alive while the table is built.
  auto c = old.get();
  struct Case {
    std::string feature;
    base::Error err;
    std::string required;
  } cases[] = {
      {"secret create", c->SecretCreate(ctx, {}).second, "1.25"},
      {"secret inspect", std::get<2>(c->SecretInspectWithRaw(ctx, "s1")), "1.25"},
      {"secret list", c->SecretList(ctx, {}).second, "1.25"},
      {"secret remove", c->SecretRemove(ctx, "s1"), "1.25"},
      {"secret update", c->SecretUpdate(ctx, "s1", {}, {}), "1.25"},
      {"config create", c->ConfigCreate(ctx, {}).second, "1.30"},
      {"config inspect", std::get<2>(c->ConfigInspectWithRaw(ctx, "c1")), "1.30"},
      {"config list", c->ConfigList(ctx, {}).second, "1.30"},
      {"config remove", c->ConfigRemove(ctx, "c1"), "1.30"},
      {"config update", c->ConfigUpdate(ctx, "c1", {}, {}), "1.30"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.err.Message(), "\"" + k.feature + "\" requires API version " + k.required +
                                   ", but the Velkor daemon API version is 1.24")
        << k.feature;
  }
  EXPECT_TRUE(srv->Requests().empty());
}

// A client at 1.24 with a blank ID breaks both rules, so the text of the error shows which check
// ran first. Spaces and a newline count as empty, just like "".
TEST_P(SecretTest, ABlankIdIsReportedBeforeTheVersionGate) {
  const auto ctx = base::Background();
  auto c = NewClient({WithVersion("1.24")});
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"secret inspect", std::get<2>(c->SecretInspectWithRaw(ctx, " ")), "invalid secret name or ID: value is empty"},
      {"secret remove", c->SecretRemove(ctx, ""), "invalid secret name or ID: value is empty"},
      {"secret update", c->SecretUpdate(ctx, "\n", {}, {}), "invalid secret name or ID: value is empty"},
      {"config inspect", std::get<2>(c->ConfigInspectWithRaw(ctx, "")), "invalid config name or ID: value is empty"},
      {"config remove", c->ConfigRemove(ctx, " "), "invalid config name or ID: value is empty"},
      {"config update", c->ConfigUpdate(ctx, "", {}, {}), "invalid config name or ID: value is empty"},
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(IsInvalidParameter(k.err)) << k.name;
    EXPECT_EQ(k.err.Message(), k.want) << k.name;
  }
  EXPECT_TRUE(srv->Requests().empty());
}

// The gate has to compare with the version learned from the ping, 1.29, and not with the one the
// client starts from, so negotiation must come before the check inside ConfigCreate.
TEST_P(SecretTest, ConfigCreateAgainstAnEngineNegotiatedBelowTheGateSendsNothing) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.29"));
  auto [created, err] = NewClient({WithAPIVersionNegotiation()})->ConfigCreate(base::Background(), {});
  EXPECT_EQ(err.Message(), "\"config create\" requires API version 1.30, but the Velkor daemon API version is 1.29");
  EXPECT_EQ(created.ID, "");
  // Looks at the create route alone, since negotiating sends a ping of its own.
  EXPECT_TRUE(srv->RequestsTo("/configs/create").empty());
}

TEST_P(SecretTest, SecretCreateSendsTheDataAsBase64AndReturnsTheId) {
  srv->Reply("POST", "/secrets/create", engineserver::JSON(201, R"({"ID":"s1"})"));
  drove::SecretSpec spec;
  spec.Name = "pw";
  spec.Labels = {{"env", "prod"}};
  // Seven raw bytes, "hunter2". Base64 turns them into the twelve characters aHVudGVyMg== expected
  // in the body below.
  spec.Data = {'h', 'u', 'n', 't', 'e', 'r', '2'};
  auto [created, err] = NewClient()->SecretCreate(base::Background(), spec);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(created.ID, "s1");
  auto sent = Only("/secrets/create");
  // The lookup uses the route without a version, while the recorded path shows the /v1.51 prefix
  // the client added.
  EXPECT_EQ(sent.path, "/v1.51/secrets/create");
  EXPECT_EQ(JSONValue(sent.body), JSONValue(R"({"Name":"pw","Labels":{"env":"prod"},"Data":"aHVudGVyMg=="})"));
}

TEST_P(SecretTest, InspectListUpdateAndRemoveReachTheirRoutes) {
  srv->Reply("GET", "/secrets/s1",
             engineserver::JSON(200, R"({"ID":"s1","Version":{"Index":3},"Spec":{"Name":"pw"}})"));
  srv->Reply("GET", "/secrets", engineserver::JSON(200, R"([{"ID":"s1"}])"));
  srv->Reply("POST", "/secrets/{id}/update", engineserver::Status(200));
  // The {id} pattern serves whatever ID is asked for, so the remove below can use s2, which has no
  // other reply set up.
  srv->Reply("DELETE", "/secrets/{id}", engineserver::ErrorJSON(404, "secret s2 not found"));
  srv->Reply("GET", "/configs/c1", engineserver::JSON(200, R"({"ID":"c1","Spec":{"Data":"eA=="}})"));
  srv->Reply("GET", "/configs", engineserver::JSON(200, R"([{"ID":"c1"},{"ID":"c2"}])"));
  srv->Reply("POST", "/configs/{id}/update", engineserver::Status(200));
  srv->Reply("DELETE", "/configs/{id}", engineserver::Status(204));
  const auto ctx = base::Background();
  auto c = NewClient();

  // The spaces around the ID are deliberate: the reply is registered for /secrets/s1 only, so the
  // call succeeds only if they are trimmed.
  auto [secret, raw, err] = c->SecretInspectWithRaw(ctx, " s1 ");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(secret.Version.Index, 3u);
  EXPECT_EQ(secret.Spec.Name, "pw");
  // The raw string must equal the body exactly as the engine sent it, not a re-encoding of the
  // decoded secret.
  EXPECT_EQ(raw, R"({"ID":"s1","Version":{"Index":3},"Spec":{"Name":"pw"}})");

  drove::SecretListOptions list;
  list.Filters.Add("name", "pw");
  auto [secrets, lerr] = c->SecretList(ctx, list);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(secrets.size(), 1u);
  EXPECT_EQ(Only("/secrets").query.Get("filters"), R"({"name":{"pw":true}})");

  // Starts from the inspected spec, as a caller would. The engine's reply held no Data, so the
  // update body has none either, only the name and the new label.
  drove::SecretSpec renamed = secret.Spec;
  renamed.Labels = {{"a", "b"}};
  ASSERT_FALSE(c->SecretUpdate(ctx, "s1", secret.Version, renamed));
  auto update = Only("/secrets/s1/update");
  // The 3 is the Version.Index read by the inspect above, passed back through the query and not in
  // the body.
  EXPECT_EQ(update.raw_query, "version=3");
  EXPECT_EQ(JSONValue(update.body), JSONValue(R"({"Name":"pw","Labels":{"a":"b"}})"));

  // The 404 must come back as the returned error with its kind intact, even though SecretRemove
  // has closed the answer by then.
  base::Error rerr = c->SecretRemove(ctx, "s2");
  EXPECT_TRUE(IsNotFound(rerr)) << rerr.Message();
  EXPECT_EQ(Only("/secrets/s2").method, "DELETE");

  auto [config, craw, cerr] = c->ConfigInspectWithRaw(ctx, "c1");
  ASSERT_FALSE(cerr) << cerr.Message();
  // "eA==" is base64 for the single byte 'x', so this checks decoding, where the create test
  // checked encoding.
  EXPECT_EQ(config.Spec.Data, std::vector<uint8_t>{'x'});
  auto [configs, clerr] = c->ConfigList(ctx, {});
  ASSERT_FALSE(clerr);
  EXPECT_EQ(configs.size(), 2u);
  // Empty filters add no parameter at all, not an empty filters value.
  EXPECT_EQ(Only("/configs").raw_query, "");
  // 9 appears in none of the replies, which shows that the index sent is the caller's argument.
  ASSERT_FALSE(c->ConfigUpdate(ctx, "c1", {.Index = 9}, config.Spec));
  EXPECT_EQ(Only("/configs/c1/update").raw_query, "version=9");
  ASSERT_FALSE(c->ConfigRemove(ctx, "c1"));
  // Inspect and remove share this path, so two requests are recorded and Only would report a wrong
  // count. The delete came last, hence back().
  auto removes = srv->RequestsTo("/configs/c1");
  EXPECT_EQ(removes.back().method, "DELETE");
}

// A 409 must keep its kind and the engine's message on the way through ConfigCreate, and the
// response returned beside the error stays at its defaults.
TEST_P(SecretTest, ConfigCreateReturnsTheEnginesConflict) {
  srv->Reply("POST", "/configs/create", engineserver::ErrorJSON(409, "config nginx already exists"));
  drove::ConfigSpec spec;
  spec.Name = "nginx";
  auto [created, err] = NewClient()->ConfigCreate(base::Background(), spec);
  EXPECT_TRUE(IsConflict(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Error response from daemon: config nginx already exists");
  EXPECT_EQ(created.ID, "");
}

}  // namespace
}  // namespace engine::client
