// The single-request plugin operations against the test engine.
#include "engine/api/types/plugin.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace types = api::types;

// Every test here runs once per listener kind, because the suite below is instantiated with both
// true and false.
class PluginTest : public EngineTest {
 protected:
  // Expects exactly one recorded request for route. With none it returns a blank record, so the
  // caller's own checks fail in turn instead of front() being called on an empty vector.
  engineserver::RecordedRequest Only(std::string_view route) {
    auto got = srv->RequestsTo(route);
    EXPECT_EQ(got.size(), 1u) << route;
    return got.empty() ? engineserver::RecordedRequest{} : got.front();
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, PluginTest, ::testing::Values(true, false), ListenerName);

// The six calls run while the array is being initialised, so all requests have been sent before
// the loop checks the first. Each case has a route of its own, \"vol\" for the plain form and
// \"vol2\" for the other, which is what lets Only find a single request for each. The name \" vol2
// \" also shows that surrounding blanks are trimmed before the path is built.
TEST_P(PluginTest, EnableDisableAndRemoveSendTheirQueries) {
  srv->Reply("POST", "/plugins/{name}/enable", engineserver::Status(200));
  srv->Reply("POST", "/plugins/{name}/disable", engineserver::Status(200));
  srv->Reply("DELETE", "/plugins/{name}", engineserver::Status(200));
  const auto ctx = base::Background();
  auto c = NewClient();
  struct Case {
    std::string name;
    base::Error err;
    std::string route, want_method, want_query;
  } cases[] = {
      {"enable with no time-out still sends it", c->PluginEnable(ctx, "vol", {}), "/plugins/vol/enable", "POST",
       "timeout=0"},
      {"enable with a negative time-out", c->PluginEnable(ctx, " vol2 ", {.Timeout = -5}), "/plugins/vol2/enable",
       "POST", "timeout=-5"},
      {"disable", c->PluginDisable(ctx, "vol", {}), "/plugins/vol/disable", "POST", ""},
      {"disable forced", c->PluginDisable(ctx, "vol2", {.Force = true}), "/plugins/vol2/disable", "POST", "force=1"},
      {"remove", c->PluginRemove(ctx, "vol", {}), "/plugins/vol", "DELETE", ""},
      {"remove forced", c->PluginRemove(ctx, "vol2", {.Force = true}), "/plugins/vol2", "DELETE", "force=1"},
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(k.err) << k.name << ": " << k.err.Message();
    auto sent = Only(k.route);
    EXPECT_EQ(sent.method, k.want_method) << k.name;
    EXPECT_EQ(sent.raw_query, k.want_query) << k.name;
    EXPECT_EQ(sent.body, "") << k.name;
  }
}

// No route is scripted, as the final check wants an empty request log: a blank name has to be
// refused before anything is sent. The upgrade case carries a well-formed RemoteRef, so that the
// name is what it fails on.
TEST_P(PluginTest, BlankNamesFailBeforeSending) {
  const auto ctx = base::Background();
  auto c = NewClient();
  base::Error errs[] = {
      c->PluginEnable(ctx, "", {}),
      c->PluginDisable(ctx, " ", {}),
      c->PluginRemove(ctx, "\t", {}),
      c->PluginSet(ctx, "", {"a=b"}),
      c->PluginPush(ctx, "", "").error(),
      std::get<2>(c->PluginInspectWithRaw(ctx, "  ")),
      c->PluginUpgrade(ctx, "", {.RemoteRef = "example/vol"}).error(),
  };
  for (const auto& err : errs) {
    EXPECT_TRUE(IsInvalidParameter(err)) << err.Message();
    EXPECT_EQ(err.Message(), "invalid plugin name or ID: value is empty");
  }
  EXPECT_TRUE(srv->Requests().empty());
}

// The 400 answer tests two things in one call: the status must come back as an invalid-parameter
// error, and the request that caused it is still recorded for the checks on its body.
TEST_P(PluginTest, SetSendsTheSettingsAsAJSONList) {
  srv->Reply("POST", "/plugins/{name}/set", engineserver::ErrorJSON(400, "setting DEBUG is not settable"));
  base::Error err = NewClient()->PluginSet(base::Background(), "vol", {"DEBUG=1", "mount.source=/data"});
  EXPECT_TRUE(IsInvalidParameter(err)) << err.Message();
  auto sent = Only("/plugins/vol/set");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  // Compared as parsed values, not as text, since encodeData ends the body with a line end.
  EXPECT_EQ(JSONValue(sent.body), JSONValue(R"(["DEBUG=1","mount.source=/data"])"));
}

TEST_P(PluginTest, PushAlwaysSendsTheCredentialsHeaderAndReturnsTheProgress) {
  srv->Reply("POST", "/plugins/{name}/push", engineserver::JSON(200, R"({"status":"pushed"})"));
  auto c = NewClient();
  for (std::string auth : {"", "creds"}) {
    // Both rounds use the same route and Only expects one request, so the log has to start empty
    // each time.
    srv->ClearRequests();
    auto body = c->PluginPush(base::Background(), "vol", auth);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    // On success PluginPush hands over the body still open, so the test has to read it and then
    // close it itself.
    EXPECT_EQ(base::ReadAll(**body).value_or(""), R"({"status":"pushed"})");
    (*body)->Close().Ignore();
    auto sent = Only("/plugins/vol/push");
    EXPECT_TRUE(sent.header.Has("X-Registry-Auth")) << auth;
    EXPECT_EQ(sent.header.Get("X-Registry-Auth"), auth);
  }
}

// The second call leaves RepoName empty and still expects \"name=\" in the query, so the parameter
// may not be dropped when blank.
TEST_P(PluginTest, CreateSendsTheBuildContextAsATarWithTheNameAlwaysInTheQuery) {
  srv->Reply("POST", "/plugins/create", engineserver::Status(204));
  auto c = NewClient();
  ASSERT_FALSE(c->PluginCreate(base::Background(), base::http::StringBody("tar bytes"), {.RepoName = "me/vol"}));
  ASSERT_FALSE(c->PluginCreate(base::Background(), base::http::StringBody("tar"), {}));
  auto sent = srv->RequestsTo("/plugins/create");
  // Fatal on purpose: the checks below index sent[0] and sent[1].
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw_query, "name=me%2Fvol");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/x-tar");
  EXPECT_EQ(sent[0].body, "tar bytes");
  EXPECT_EQ(sent[1].raw_query, "name=");
}

// The same filter is sent by clients held at two versions: 1.51 writes the values of a key as an
// object of true entries, 1.21 as a plain list.
TEST_P(PluginTest, ListSendsFiltersInTheFormOfTheVersionHeld) {
  srv->Reply(
      "GET", "/plugins",
      engineserver::JSON(
          200, R"([{"Name":"vol","Enabled":true,"Config":{"Interface":{"Types":["velkor.volumedriver/1.0"]}}}])"));
  types::filters::Args f;
  f.Add("enabled", "true");
  struct Case {
    std::string version, want_filters;
  } cases[] = {{"1.51", R"({"enabled":{"true":true}})"}, {"1.21", R"({"enabled":["true"]})"}};
  for (const auto& k : cases) {
    srv->ClearRequests();
    auto [plugins, err] = NewClient({WithVersion(k.version)})->PluginList(base::Background(), f);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_TRUE(plugins[0].Enabled);
    // The interface type is split while decoding: \"velkor.volumedriver/1.0\" gives the prefix
    // \"velkor\".
    EXPECT_EQ(plugins[0].Config.Interface.Types.at(0).Prefix, "velkor");
    EXPECT_EQ(Only("/plugins").query.Get("filters"), k.want_filters) << k.version;
  }
  srv->ClearRequests();
  // A filter without keys must leave the parameter out altogether, so the raw query is empty.
  auto [all, err] = NewClient()->PluginList(base::Background(), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(Only("/plugins").raw_query, "");
}

TEST_P(PluginTest, InspectGivesThePluginAndItsBytes) {
  const std::string answer = R"({"Id":"abc","Name":"vol:latest","Enabled":false,"Settings":{"Env":["A=1"]}})";
  srv->Reply("GET", "/plugins/{name}/json", engineserver::JSON(200, answer));
  auto [plugin, raw, err] = NewClient()->PluginInspectWithRaw(base::Background(), "vol:latest");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(plugin.ID, "abc");
  EXPECT_EQ(plugin.Settings.Env, std::vector<std::string>{"A=1"});
  // The raw text must match the answer byte for byte, which a re-encoding of the decoded plugin
  // would not assure.
  EXPECT_EQ(raw, answer);
  EXPECT_EQ(Only("/plugins/vol:latest/json").method, "GET");

  // Scripts the same route again, so the next inspect meets a 404. The raw text must then be empty
  // and not hold the error's JSON.
  srv->Reply("GET", "/plugins/{name}/json", engineserver::ErrorJSON(404, "plugin \"nope\" not found"));
  auto [none, noneRaw, nerr] = NewClient()->PluginInspectWithRaw(base::Background(), "nope");
  EXPECT_TRUE(IsNotFound(nerr)) << nerr.Message();
  EXPECT_EQ(noneRaw, "");
}

}  // namespace
}  // namespace engine::client
