/*
 * Runs the state-changing container calls and the prune call against a scripted engine server,
 * then checks both what was sent and what came back. SetUp installs a success answer for the
 * common routes, and a test that needs a failure or another body replaces the route before calling
 * the client. Requests are read back through Last() or srv->Requests(), so a check on Last() must
 * follow the call it is about. Version-dependent behaviour is driven either by a client pinned
 * with WithVersion or by one that negotiates through /_ping.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/container/hostconfig.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/container/responses.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"

namespace engine::client {
namespace {

namespace container = api::types::container;
using namespace std::chrono_literals;

// Holds no state of its own: the server comes from the base fixture, and the routes set here are
// defaults that a test may replace with another Reply or Handle.
class ContainerLifecycleTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    // The base SetUp can leave srv null; going on would dereference it in the Reply calls below.
    if (!srv) return;
    // Every route of this family answers 204, as the engine does.
    for (const char* action : {"start", "stop", "restart", "kill", "pause", "unpause", "rename"})
      srv->Reply("POST", std::string("/containers/{id}/") + action, engineserver::Status(204));
    // Remove and update stand outside the loop, since one uses DELETE with no action in the path
    // and the other answers with a JSON body that the client decodes.
    srv->Reply("DELETE", "/containers/{id}", engineserver::Status(204));
    srv->Reply("POST", "/containers/{id}/update", engineserver::JSON(200, R"({"Warnings":["swap limit ignored"]})"));
  }
};
// Every test of the suite runs twice, once for each parameter value, and ListenerName supplies the
// name of each variant.
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerLifecycleTest, ::testing::Values(true, false), ListenerName);

using Op = std::function<base::Error(Client&, std::string_view id)>;

// One table covers the operations that share a shape: a call with an identifier, an empty body and
// an error as the only result. The stop rows separate an absent time-out, which sends no "t", from
// 0 and -1, which are sent as they are.
TEST_P(ContainerLifecycleTest, SendsEachOperationWithItsQuery) {
  struct Case {
    std::string name, version;
    Op op;
    std::string method, path;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"start", "1.51", [](Client& c, std::string_view id) { return c.ContainerStart(base::Background(), id, {}); },
       "POST", "/v1.51/containers/web/start", {}},
      {"start from a checkpoint", "1.51",
       [](Client& c, std::string_view id) {
         // Both checkpoint fields are set, and each must arrive under its own key.
         return c.ContainerStart(base::Background(), id, {.CheckpointID = "cp1", .CheckpointDir = "/cp"});
       },
       "POST", "/v1.51/containers/web/start", {{"checkpoint", "cp1"}, {"checkpoint-dir", "/cp"}}},
      {"stop with signal and time-out", "1.42",
       [](Client& c, std::string_view id) {
         // 1.42 is the lowest version that still gets the signal, so this row and the 1.41 row
         // after it pin both sides of the limit.
         return c.ContainerStop(base::Background(), id, {.Signal = "SIGINT", .Timeout = 5});
       },
       "POST", "/v1.42/containers/web/stop", {{"signal", "SIGINT"}, {"t", "5"}}},
      {"stop with a signal an old engine does not know", "1.41",
       [](Client& c, std::string_view id) {
         // The options are the same as in the row before. Only the signal may disappear: the call
         // must succeed and "t" must still be sent.
         return c.ContainerStop(base::Background(), id, {.Signal = "SIGINT", .Timeout = 5});
       },
       "POST", "/v1.41/containers/web/stop", {{"t", "5"}}},
      {"stop with a negative time-out", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerStop(base::Background(), id, {.Timeout = -1}); },
       "POST", "/v1.51/containers/web/stop", {{"t", "-1"}}},
      {"stop with a time-out of 0", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerStop(base::Background(), id, {.Timeout = 0}); },
       "POST", "/v1.51/containers/web/stop", {{"t", "0"}}},
      {"stop as the engine likes", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerStop(base::Background(), id, {}); }, "POST",
       "/v1.51/containers/web/stop", {}},
      {"restart", "1.44",
       [](Client& c, std::string_view id) {
         // Restart builds its query with the same helper as stop, so it needs its own rows to show
         // that signal and time-out reach the restart route.
         return c.ContainerRestart(base::Background(), id, {.Signal = "SIGHUP", .Timeout = 3});
       },
       "POST", "/v1.44/containers/web/restart", {{"signal", "SIGHUP"}, {"t", "3"}}},
      {"restart on an old engine", "1.40",
       [](Client& c, std::string_view id) { return c.ContainerRestart(base::Background(), id, {.Signal = "SIGHUP"}); },
       "POST", "/v1.40/containers/web/restart", {}},
      {"kill", "1.51", [](Client& c, std::string_view id) { return c.ContainerKill(base::Background(), id, "SIGKILL"); },
       "POST", "/v1.51/containers/web/kill", {{"signal", "SIGKILL"}}},
      {"kill with the engine's signal", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerKill(base::Background(), id, ""); }, "POST",
       "/v1.51/containers/web/kill", {}},
      {"pause", "1.51", [](Client& c, std::string_view id) { return c.ContainerPause(base::Background(), id); },
       "POST", "/v1.51/containers/web/pause", {}},
      {"unpause", "1.51", [](Client& c, std::string_view id) { return c.ContainerUnpause(base::Background(), id); },
       "POST", "/v1.51/containers/web/unpause", {}},
      {"remove with force only", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerRemove(base::Background(), id, {.Force = true}); },
       "DELETE", "/v1.51/containers/web", {{"force", "1"}}},
      {"remove with volumes and link", "1.51",
       [](Client& c, std::string_view id) {
         return c.ContainerRemove(base::Background(), id, {.RemoveVolumes = true, .RemoveLinks = true});
       },
       "DELETE", "/v1.51/containers/web", {{"link", "1"}, {"v", "1"}}},
      {"rename", "1.51", [](Client& c, std::string_view id) { return c.ContainerRename(base::Background(), id, "api"); },
       "POST", "/v1.51/containers/web/rename", {{"name", "api"}}},
      {"rename to nothing", "1.51",
       [](Client& c, std::string_view id) { return c.ContainerRename(base::Background(), id, ""); }, "POST",
       "/v1.51/containers/web/rename", {{"name", ""}}},
  };
  for (const auto& c : cases) {
    // Old requests are dropped so that a case which sends nothing cannot pass on the request of
    // the case before it.
    srv->ClearRequests();
    // A new client for each case, because the version is fixed when the client is built.
    auto cli = NewClient({WithVersion(c.version)});
    // The identifier is padded with spaces and a tab; the expected paths hold plain "web", so each
    // row also checks the trimming.
    base::Error err = c.op(*cli, "  web\t");
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto req = Last();
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.path, c.path) << c.name;
    // Whole maps are compared, so a key too many fails just as a missing one does. This is what
    // catches a "signal" sent to an old engine.
    EXPECT_EQ(QueryMap(req.query), c.query) << c.name;
    // An empty body is part of the contract for each operation in this table; update, which has
    // one, is tested apart.
    EXPECT_EQ(req.body, "") << c.name;
  }
}

// Checks the order of steps inside each operation: the identifier is judged before version
// negotiation and before the request. The stop entry carries a signal on purpose, since that is
// the path which would otherwise ask for the version first.
TEST_P(ContainerLifecycleTest, ABlankIdentifierFailsBeforeAnythingIsSent) {
  Op ops[] = {
      [](Client& c, std::string_view id) { return c.ContainerStart(base::Background(), id, {}); },
      [](Client& c, std::string_view id) { return c.ContainerStop(base::Background(), id, {.Signal = "SIGINT"}); },
      [](Client& c, std::string_view id) { return c.ContainerRestart(base::Background(), id, {}); },
      [](Client& c, std::string_view id) { return c.ContainerKill(base::Background(), id, "SIGKILL"); },
      [](Client& c, std::string_view id) { return c.ContainerPause(base::Background(), id); },
      [](Client& c, std::string_view id) { return c.ContainerUnpause(base::Background(), id); },
      [](Client& c, std::string_view id) { return c.ContainerRemove(base::Background(), id, {.Force = true}); },
      [](Client& c, std::string_view id) { return c.ContainerRename(base::Background(), id, "new"); },
      [](Client& c, std::string_view id) { return c.ContainerUpdate(base::Background(), id, {}).second; },
  };
  // Negotiation would ping first: a ping is a request too.
  auto cli = NewClient({WithAPIVersionNegotiation()});
  for (const auto& op : ops) {
    // An empty identifier and one of spaces only must be refused alike, as trimming reduces the
    // second to the first.
    for (std::string_view id : {"", "   "}) {
      base::Error err = op(*cli, id);
      EXPECT_EQ(err.Message(), "invalid container name or ID: value is empty");
      EXPECT_TRUE(IsInvalidParameter(err));
    }
  }
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ContainerLifecycleTest, AStopSignalNegotiatesFirstAndAFailedPingSendsNothing) {
  // With negotiation on, the signal makes the client ping before it stops. A 500 there leaves the
  // version unknown.
  srv->Reply("", "/_ping", engineserver::ErrorJSON(500, "starting"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  base::Error err = cli->ContainerStop(base::Background(), "web", {.Signal = "SIGINT"});
  // The kind of the ping's error must survive the way out through stopQuery and ContainerStop.
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  // The stop must not go out without its signal just because the version could not be learned.
  EXPECT_TRUE(srv->RequestsTo("/containers/web/stop").empty());

  // The same client is used again: a failed negotiation must not stick, so the second stop pings
  // once more and settles on 1.41.
  srv->Reply("", "/_ping", engineserver::PingOK("1.41"));
  err = cli->ContainerStop(base::Background(), "web", {.Signal = "SIGINT"});
  ASSERT_FALSE(err) << err.Message();
  auto req = Last();
  EXPECT_EQ(req.path, "/v1.41/containers/web/stop");
  // 1.41 is below 1.42, so the signal is dropped although the caller asked for it, and the stop
  // itself goes through.
  EXPECT_FALSE(req.query.Has("signal"));
}

TEST_P(ContainerLifecycleTest, UpdateSendsTheLimitsAndReturnsTheWarnings) {
  auto cli = NewClient();
  container::UpdateConfig cfg;
  // 256 << 20 is 268435456, that is 256 MiB in bytes. The same number must appear in the JSON
  // body.
  cfg.Memory = 256 << 20;
  cfg.RestartPolicy = {"always", 0};
  auto [resp, err] = cli->ContainerUpdate(base::Background(), "web", cfg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Warnings, (std::vector<std::string>{"swap limit ignored"}));
  auto req = Last();
  EXPECT_EQ(req.path, "/v1.51/containers/web/update");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  base::json::Value body;
  // Unmarshal returns an error, so false means that the body was read. The body is parsed rather
  // than compared as text, which keeps the test free of key order and of fields it does not care
  // about.
  ASSERT_FALSE(base::json::Unmarshal(req.body, &body));
  EXPECT_EQ(*body.Find("Memory")->AsInt64(), 256 << 20);
  EXPECT_EQ(body.Find("RestartPolicy")->Find("Name")->AsString(), "always");
}

TEST_P(ContainerLifecycleTest, EngineErrorsKeepTheirKinds) {
  // These replies replace the 204 answers from SetUp for two routes only.
  srv->Reply("POST", "/containers/{id}/start", engineserver::ErrorJSON(404, "No such container: ghost"));
  srv->Reply("POST", "/containers/{id}/rename", engineserver::ErrorJSON(409, "name \"/api\" is in use"));
  auto cli = NewClient();
  base::Error err = cli->ContainerStart(base::Background(), "ghost", {});
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
  // The engine's own message is kept behind a fixed prefix, while the kind comes from the status:
  // 404 gives not found and 409 gives conflict.
  EXPECT_EQ(err.Message(), "Error response from daemon: No such container: ghost");
  err = cli->ContainerRename(base::Background(), "web", "api");
  EXPECT_TRUE(IsConflict(err)) << err.Message();
}

// The counterpart of the next test: a deadline that is far off must neither fail the call nor
// change its query.
TEST_P(ContainerLifecycleTest, AForcedRemoveWithinACallersDeadline) {
  auto cli = NewClient();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  base::Error err = cli->ContainerRemove(ctx, "web", {.Force = true});
  // The context is released as soon as the call is over, ahead of the assertion that could leave
  // the test early.
  cancel();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"force", "1"}}));
}

TEST_P(ContainerLifecycleTest, AForcedRemoveGivesUpAtTheCallersDeadline) {
  // An engine that never answers: the handler waits for the client to go.
  srv->Handle("DELETE", "/containers/{id}", [](base::http::ResponseWriter&, base::http::Request& r) {
    // Blocks until the request's context ends, which happens once the client gives up. The handler
    // writes no answer, so only the deadline can end the call.
    r.ctx.Done().Recv();
  });
  auto cli = NewClient();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Error err = cli->ContainerRemove(ctx, "web", {.Force = true});
  cancel();
  // The caller must be able to recognise the deadline itself. Reporting it as a failed connection
  // would wrongly suggest that the engine cannot be reached.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_FALSE(IsErrConnectionFailed(err));
}

TEST_P(ContainerLifecycleTest, PruneSendsFiltersAsJSONAndDecodesTheReport) {
  srv->Reply("POST", "/containers/prune",
             engineserver::JSON(200, R"({"ContainersDeleted":["a1","b2"],"SpaceReclaimed":4096})"));
  // The expected filter text is the same for 1.51 and 1.25, unlike ContainerList, which switches
  // to lists for versions before 1.22. Without filters there must be no "filters" key at all.
  struct Case {
    std::string version;
    bool filtered;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"1.51", true, {{"filters", R"({"until":{"24h":true}})"}}},
      // The JSON form whatever the version.
      {"1.25", true, {{"filters", R"({"until":{"24h":true}})"}}},
      {"1.51", false, {}},
  };
  for (const auto& c : cases) {
    api::types::filters::Args f;
    if (c.filtered) f.Add("until", "24h");
    auto cli = NewClient({WithVersion(c.version)});
    auto [report, err] = cli->ContainersPrune(base::Background(), f);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(report.ContainersDeleted, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(report.SpaceReclaimed, 4096u);
    EXPECT_EQ(Last().path, "/v" + c.version + "/containers/prune");
    EXPECT_EQ(QueryMap(Last().query), c.query) << c.version;
  }
}

TEST_P(ContainerLifecycleTest, PruneNeedsVersion125AndReportsAnUnreadableAnswer) {
  // 1.24 lies just below the required 1.25. The version is pinned, so the refusal needs no ping
  // and the server must see nothing.
  auto old = NewClient({WithVersion("1.24")});
  auto [none, gate] = old->ContainersPrune(base::Background(), {});
  EXPECT_EQ(gate.Message(),
            R"("container prune" requires API version 1.25, but the Velkor daemon API version is 1.24)");
  EXPECT_TRUE(srv->Requests().empty());

  // The list is valid but SpaceReclaimed is a string where a number belongs, so decoding fails
  // partway through the answer.
  srv->Reply("POST", "/containers/prune", engineserver::JSON(200, R"({"ContainersDeleted":["a1"],"SpaceReclaimed":"x"})"));
  auto cli = NewClient();
  auto [report, err] = cli->ContainersPrune(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Error retrieving disk usage: json: cannot unmarshal string")) << err.Message();
  // Unlike the raw inspect call, prune hands out no half-filled report: "a1" must not show up
  // beside an error.
  EXPECT_EQ(report, container::PruneReport{});
}

}  // namespace
}  // namespace engine::client
