// Installing and upgrading plugins: the privilege conversation, the pull,
// and the set-up task behind the returned stream.
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace types = api::types;

// Serves twice: the fake engine answers the privileges request with it, and the tests expect the
// same JSON back as the body of the pull or upgrade.
const char kPrivileges[] = R"([{"Name":"network","Description":"permissions to access a network","Value":["host"]}])";

// Everything the stream gives, and the error that ends it (none for a clean
// end).
std::pair<std::string, base::Error> Drain(base::ReadCloser& r) {
  std::string all;
  char buf[256];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    // Whatever error Read gives ends the loop. The end of file becomes "no error", while the error
    // the install task closed its pipe with comes through unchanged, next to the text read before
    // it.
    if (!n) return {all, base::Is(n.error(), base::ErrEOF()) ? base::Error() : n.error()};
    all.append(buf, *n);
  }
}

// The fixture answers the privileges, set and enable routes with success and records removals. The
// pull has no default answer: a test that gets that far adds one, and replaces the other routes
// where it wants a failure.
class PluginInstallTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    srv->Reply("GET", "/plugins/privileges", engineserver::JSON(200, kPrivileges));
    srv->Reply("POST", "/plugins/{name}/set", engineserver::Status(204));
    srv->Reply("POST", "/plugins/{name}/enable", engineserver::Status(200));
    // The removal of a plugin whose set-up failed comes after the stream
    // has ended; the channel tells the test it happened.
    auto removed = removed_;
    // The handler keeps its own handle to the channel and does not reach through the fixture. It
    // writes the answer first and reports the path after that.
    auto onRemove = [removed](base::http::ResponseWriter& w, base::http::Request& r) {
      engineserver::WriteAnswer(w, engineserver::Status(200));
      removed.Send(r.url.path).Ignore();
    };
    srv->Handle("DELETE", "/plugins/{name}", onRemove);
    // For a plugin without a name the removal asks for "/plugins/" plus nothing, which arrives as
    // "/v1.51/plugins" and would miss the route with a name in it.
    srv->Handle("DELETE", "/plugins", onRemove);
  }

  void AnswerPull(std::string body, std::string name) {
    auto a = engineserver::JSON(200, std::move(body));
    // An empty name leaves the header out, so the install task works with an empty plugin name.
    if (!name.empty()) a.header.Set("Velkor-Plugin-Name", name);
    srv->Reply("POST", "/plugins/pull", a);
  }

  // The path of the removal, or "" when none came within a generous time.
  std::string Removed() {
    // The removal starts only after the stream has ended, so a test has to wait for it. The limit
    // turns a removal that never comes into a failed expectation instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    std::string path;
    // A closed channel gives no value and ends up as "" too, the same as running out of time.
    base::Select(base::OnRecv(removed_, [&](std::optional<std::string> p) { path = p.value_or(""); }),
                 base::OnDone(ctx));
    cancel();
    return path;
  }

  // Enough for an install that asks nobody: all permissions are accepted up front. "orig" marks
  // the first credentials, so that a test can tell them from the ones a privilege function
  // supplies.
  static types::PluginInstallOptions Options() {
    types::PluginInstallOptions o;
    o.RemoteRef = "example/vol:1.0";
    o.RegistryAuth = "orig";
    o.AcceptAllPermissions = true;
    return o;
  }

  // Buffered, so the DELETE handler can finish its Send while no test is receiving.
  base::Chan<std::string> removed_ = base::MakeChan<std::string>(8);
};
// Runs every test of the fixture twice, once with true and once with false as its parameter.
INSTANTIATE_TEST_SUITE_P(Listeners, PluginInstallTest, ::testing::Values(true, false), ListenerName);

TEST_P(PluginInstallTest, PullsWithTheGrantedPrivilegesThenConfiguresAndEnables) {
  AnswerPull("{\"status\":\"Downloading\"}\n", "vol:1.0");
  auto opts = Options();
  // With this left on, the approval function set below would not be needed to let the install
  // through.
  opts.AcceptAllPermissions = false;
  std::vector<types::PluginPrivileges> asked;
  opts.AcceptPermissionsFunc = [&](const base::Context&, const types::PluginPrivileges& p) -> base::Result<bool> {
    asked.push_back(p);
    return true;
  };
  opts.Args = {"DEBUG=1"};
  auto stream = NewClient()->PluginInstall(base::Background(), "myvol", opts);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  // The task closes the pipe only after the set and enable calls have returned. Once Drain is
  // back, both requests have been recorded and can be checked without waiting.
  auto [text, err] = Drain(**stream);
  (*stream)->Close().Ignore();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "{\"status\":\"Downloading\"}\n");

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].at(0).Name, "network");
  auto privileges = srv->RequestsTo("/plugins/privileges");
  ASSERT_EQ(privileges.size(), 1u);
  EXPECT_EQ(privileges[0].raw_query, "remote=example%2Fvol%3A1.0");
  EXPECT_EQ(privileges[0].header.Get("X-Registry-Auth"), "orig");
  auto pull = srv->RequestsTo("/plugins/pull");
  ASSERT_EQ(pull.size(), 1u);
  // The code sets remote before name, yet the query comes out ordered by key; "/" and ":" are
  // escaped as %2F and %3A.
  EXPECT_EQ(pull[0].raw_query, "name=myvol&remote=example%2Fvol%3A1.0");
  EXPECT_EQ(pull[0].header.Get("X-Registry-Auth"), "orig");
  EXPECT_EQ(JSONValue(pull[0].body), JSONValue(kPrivileges));
  // The engine's name for the plugin, not the one asked for.
  auto set = srv->RequestsTo("/plugins/vol:1.0/set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(JSONValue(set[0].body), JSONValue(R"(["DEBUG=1"])"));
  auto enable = srv->RequestsTo("/plugins/vol:1.0/enable");
  ASSERT_EQ(enable.size(), 1u);
  // The task enables with a Timeout of 0, and PluginEnable sends the zero.
  EXPECT_EQ(enable[0].raw_query, "timeout=0");
}

TEST_P(PluginInstallTest, LeftDisabledTheStreamEndsRightAfterThePullAndNothingIsEnabled) {
  AnswerPull("done\n", "vol:1.0");
  auto opts = Options();
  // With Disabled set and no Args, the task goes from the end of the copy straight to closing the
  // pipe, so neither of the two set-up requests is made.
  opts.Disabled = true;
  auto stream = NewClient()->PluginInstall(base::Background(), "", opts);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto [text, err] = Drain(**stream);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "done\n");
  EXPECT_TRUE(srv->RequestsTo("/plugins/vol:1.0/enable").empty());
  EXPECT_TRUE(srv->RequestsTo("/plugins/vol:1.0/set").empty());
  // The name parameter is present even when empty, which leaves the naming to the engine.
  EXPECT_EQ(srv->RequestsTo("/plugins/pull").at(0).raw_query, "name=&remote=example%2Fvol%3A1.0");
}

TEST_P(PluginInstallTest, ASetUpThatFailsEndsTheStreamWithItsErrorAndRemovesThePlugin) {
  // want_err is the error that ends the stream, not one returned by PluginInstall: the pull
  // succeeds in each case. want_removal is the path of the DELETE that follows.
  struct Case {
    std::string name, pluginName;
    std::vector<std::string> args;
    std::string want_err, want_removal;
  } cases[] = {
      {"enabling fails", "vol:1.0", {}, "Error response from daemon: cannot enable", "/v1.51/plugins/vol:1.0"},
      {"setting fails", "vol:1.0", {"BAD=1"}, "Error response from daemon: not settable", "/v1.51/plugins/vol:1.0"},
      {"the engine names no plugin", "", {}, "invalid plugin name or ID: value is empty", "/v1.51/plugins"},
  };
  // Both steps fail, each with its own text, so the message shows which one ran. With args the set
  // call fails first and enabling is skipped; without args only enabling is tried. The nameless
  // plugin reaches neither route, because PluginEnable refuses the empty name itself.
  srv->Reply("POST", "/plugins/{name}/enable", engineserver::ErrorJSON(500, "cannot enable"));
  srv->Reply("POST", "/plugins/{name}/set", engineserver::ErrorJSON(400, "not settable"));
  for (const auto& k : cases) {
    srv->ClearRequests();
    AnswerPull("progress\n", k.pluginName);
    auto opts = Options();
    opts.Args = k.args;
    auto stream = NewClient()->PluginInstall(base::Background(), "", opts);
    ASSERT_TRUE(stream.ok()) << k.name << ": " << stream.error().Message();
    auto [text, err] = Drain(**stream);
    // The progress arrives complete before the error, since the set-up starts only when the pull
    // has been copied.
    EXPECT_EQ(text, "progress\n") << k.name;
    EXPECT_EQ(err.Message(), k.want_err) << k.name;
    // Receiving here also empties the channel for the next case, which would otherwise read this
    // one's path.
    EXPECT_EQ(Removed(), k.want_removal) << k.name;
  }
}

TEST_P(PluginInstallTest, ThePrivilegeStepDecidesBeforeAnythingIsPulled) {
  auto refuse = Options();
  refuse.AcceptAllPermissions = false;
  // Saying no and failing to ask differ: false becomes a "permission denied" error that names the
  // plugin, while an error from the function is returned with its own message.
  refuse.AcceptPermissionsFunc = [](const base::Context&, const types::PluginPrivileges&) -> base::Result<bool> {
    return false;
  };
  auto broken = Options();
  broken.AcceptAllPermissions = false;
  broken.AcceptPermissionsFunc = [](const base::Context&, const types::PluginPrivileges&) -> base::Result<bool> {
    return base::New("no terminal to ask on");
  };
  auto badRef = Options();
  // Fails in checkRemoteRef, ahead of the privileges request.
  badRef.RemoteRef = "Not A Reference";
  struct Case {
    std::string name;
    types::PluginInstallOptions options;
    std::string want_prefix;
  } cases[] = {
      {"refused", refuse, "permission denied while installing plugin example/vol:1.0"},
      {"the approval itself fails", broken, "no terminal to ask on"},
      {"a reference that does not parse", badRef, "invalid remote reference: "},
  };
  for (const auto& k : cases) {
    auto stream = NewClient()->PluginInstall(base::Background(), "", k.options);
    ASSERT_FALSE(stream.ok()) << k.name;
    EXPECT_TRUE(stream.error().Message().starts_with(k.want_prefix)) << k.name << ": " << stream.error().Message();
  }
  // Checked once for all the cases, as the recorded requests are not cleared between them.
  EXPECT_TRUE(srv->RequestsTo("/plugins/pull").empty());
}

TEST_P(PluginInstallTest, NoApprovalIsAskedForAPluginThatWantsNothing) {
  // Replaces the answer from SetUp with an empty list of privileges.
  srv->Reply("GET", "/plugins/privileges", engineserver::JSON(200, "[]"));
  AnswerPull("", "vol:1.0");
  auto opts = Options();
  opts.AcceptAllPermissions = false;
  bool asked = false;
  opts.AcceptPermissionsFunc = [&](const base::Context&, const types::PluginPrivileges&) -> base::Result<bool> {
    asked = true;
    // Refusing here means that a needless question would fail the install as well as set the flag.
    return false;
  };
  opts.Disabled = true;
  auto stream = NewClient()->PluginInstall(base::Background(), "", opts);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  EXPECT_FALSE(Drain(**stream).second);
  EXPECT_FALSE(asked);
}

TEST_P(PluginInstallTest, RefusedCredentialsAreRetriedOnceWithTheOnesThePrivilegeFunctionGives) {
  // Judges by the credentials alone: "fresh" gets the list and anything else a 401, so the retry
  // succeeds only if it carries the new value.
  srv->Handle("GET", "/plugins/privileges", [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.header.Get("X-Registry-Auth") == "fresh")
      return engineserver::WriteAnswer(w, engineserver::JSON(200, kPrivileges));
    engineserver::WriteAnswer(w, engineserver::ErrorJSON(401, "authentication required"));
  });
  AnswerPull("ok\n", "vol:1.0");

  // Without a privilege function the refusal is the answer.
  auto plain = NewClient()->PluginInstall(base::Background(), "", Options());
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(IsUnauthorized(plain.error())) << plain.error().Message();
  // One request, so there was no second try with the same credentials.
  EXPECT_EQ(srv->RequestsTo("/plugins/privileges").size(), 1u);

  auto failing = Options();
  failing.PrivilegeFunc = [](const base::Context&) -> base::Result<std::string> { return base::New("no helper"); };
  auto failed = NewClient()->PluginInstall(base::Background(), "", failing);
  ASSERT_FALSE(failed.ok());
  // The function's error takes the place of the engine's 401 and is not wrapped.
  EXPECT_EQ(failed.error().Message(), "no helper");

  // The two installs above left their requests on record; without this the count of two below
  // would include them.
  srv->ClearRequests();
  auto retry = Options();
  retry.Disabled = true;
  retry.PrivilegeFunc = [](const base::Context&) -> base::Result<std::string> { return std::string("fresh"); };
  auto stream = NewClient()->PluginInstall(base::Background(), "", retry);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  EXPECT_FALSE(Drain(**stream).second);
  auto asked = srv->RequestsTo("/plugins/privileges");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header.Get("X-Registry-Auth"), "fresh");
  // The fresh credentials were for the privileges only.
  EXPECT_EQ(srv->RequestsTo("/plugins/pull").at(0).header.Get("X-Registry-Auth"), "orig");
}

TEST_P(PluginInstallTest, APullTheEngineRefusesFailsTheCall) {
  // The refusal is known before the pipe and the task are made, so it comes back from the call
  // itself and there is no stream to drain.
  srv->Reply("POST", "/plugins/pull", engineserver::ErrorJSON(409, "plugin vol:1.0 already exists"));
  auto stream = NewClient()->PluginInstall(base::Background(), "", Options());
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(IsConflict(stream.error())) << stream.error().Message();
}

// Closing the stream closes the pull's body too, which is what frees a task blocked on a silent
// engine. The closing wait on Done has no time limit, so a connection that stayed open would hang
// the test.
TEST_P(PluginInstallTest, ClosingTheStreamMidPullEndsTheTaskAndTheConnection) {
  auto head = engineserver::JSON(200, "");
  head.header.Set("Velkor-Plugin-Name", "vol:1.0");
  auto route = srv->Stream("POST", "/plugins/pull", head);
  auto stream = NewClient()->PluginInstall(base::Background(), "", Options());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  // The engine's end of the pull, through which the test decides when progress is written and when
  // there is silence.
  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_FALSE((*a)->Write("part 1\n"));
  char buf[64];
  // Reading the first part proves that the task is copying before the stream is closed under it.
  auto n = (*stream)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "part 1\n");
  // The engine goes silent; the caller gives up.
  ASSERT_FALSE((*stream)->Close());
  (*a)->Done().Recv();
}

TEST_P(PluginInstallTest, TheEndOfTheContextEndsAStreamNobodyReads) {
  auto head = engineserver::JSON(200, "");
  head.header.Set("Velkor-Plugin-Name", "vol:1.0");
  auto route = srv->Stream("POST", "/plugins/pull", head);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stream = NewClient()->PluginInstall(ctx, "", Options());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto a = route->Next();
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->Write("part 1\n"));
  // Nothing has been read so far, so the task may be stuck writing to the pipe. The hook
  // FinishInstall sets on the context closes the writer with the context's error and lets it go.
  cancel();
  (*a)->Done().Recv();
  // The text is left unchecked; what matters is that the reader learns of the cancellation and,
  // below, that the broken copy kept the task from enabling the plugin.
  auto [text, err] = Drain(**stream);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.Message();
  EXPECT_TRUE(srv->RequestsTo("/plugins/vol:1.0/enable").empty());
}

TEST_P(PluginInstallTest, UpgradeNeedsAPI126ThenPostsThePrivilegesAndReturnsTheProgress) {
  auto gated = NewClient({WithVersion("1.25")})->PluginUpgrade(base::Background(), "vol", Options());
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().Message(),
            "\"plugin upgrade\" requires API version 1.26, but the Velkor daemon API version is 1.25");
  // The version check comes before the privileges are asked for, so not even that request is sent.
  EXPECT_TRUE(srv->Requests().empty());

  srv->Reply("POST", "/plugins/{name}/upgrade", engineserver::JSON(200, "upgraded\n"));
  auto opts = Options();
  opts.RemoteRef = "example/vol:2.0";
  // PluginUpgrade does not use Args; the last check on the set route holds it to that.
  opts.Args = {"IGNORED=1"};
  // The spaces around the name are trimmed by trimID, so the request goes to
  // "/plugins/vol:1.0/upgrade".
  auto stream = NewClient()->PluginUpgrade(base::Background(), " vol:1.0 ", opts);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto [text, err] = Drain(**stream);
  (*stream)->Close().Ignore();
  EXPECT_EQ(text, "upgraded\n");
  auto sent = srv->RequestsTo("/plugins/vol:1.0/upgrade");
  ASSERT_EQ(sent.size(), 1u);
  // No name parameter, unlike the pull: the plugin is already given in the path.
  EXPECT_EQ(sent[0].raw_query, "remote=example%2Fvol%3A2.0");
  EXPECT_EQ(sent[0].header.Get("X-Registry-Auth"), "orig");
  EXPECT_EQ(JSONValue(sent[0].body), JSONValue(kPrivileges));
  EXPECT_TRUE(srv->RequestsTo("/plugins/vol:1.0/set").empty());

  // Upper case is not allowed in a repository name, so the reference fails to parse although the
  // plugin name and the API version pass.
  auto bad = NewClient()->PluginUpgrade(base::Background(), "vol", {.RemoteRef = "UPPER"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid remote reference: ")) << bad.error().Message();
}

}  // namespace
}  // namespace engine::client
