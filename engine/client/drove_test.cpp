// The cluster, node and task operations against the test engine.
#include "engine/api/types/drove/drove.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/drove/node.h"
#include "engine/api/types/drove/task.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace drove = api::types::drove;
namespace container = api::types::container;

// Fixture for the tests below. A test registers any replies it needs on srv, calls a client from
// NewClient, then checks both the returned values and the request srv recorded.
class DroveTest : public EngineTest {
 protected:
  // The one request the engine got on route.
  engineserver::RecordedRequest Only(std::string_view route) {
    auto got = srv->RequestsTo(route);
    // EXPECT, not ASSERT: gtest's ASSERT macros need a function returning void. A count other than
    // one marks the test failed but lets it run on.
    EXPECT_EQ(got.size(), 1u) << route;
    // With nothing recorded, front() on the empty list would be undefined, so an empty record is
    // returned and the caller's checks can still run.
    return got.empty() ? engineserver::RecordedRequest{} : got.front();
  }
};
// Runs every TEST_P of this suite twice, with the parameter true and then false; ListenerName
// supplies the name suffix.
INSTANTIATE_TEST_SUITE_P(Listeners, DroveTest, ::testing::Values(true, false), ListenerName);

TEST_P(DroveTest, InitSendsTheRequestAndReturnsTheNodeIDTheEngineAnswers) {
  // The answer is a bare JSON string with a newline after it, so the quotes and the newline must
  // be gone from id.
  srv->Reply("POST", "/drove/init", engineserver::JSON(200, "\"node-1\"\n"));
  drove::InitRequest req{.ListenAddr = "0.0.0.0:2377", .AdvertiseAddr = "10.0.0.1", .DataPathPort = 4789};
  req.Spec.Name = "default";
  auto [id, err] = NewClient()->DroveInit(base::Background(), req);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(id, "node-1");

  auto sent = Only("/drove/init");
  EXPECT_EQ(sent.path, "/v1.51/drove/init");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  // Fields the request left unset still go out, as "", 0, false, null or an empty object, so the
  // whole body is compared and not just the four that were set.
  EXPECT_EQ(
      JSONValue(sent.body),
      JSONValue(R"({"ListenAddr":"0.0.0.0:2377","AdvertiseAddr":"10.0.0.1","DataPathAddr":"","DataPathPort":4789,)"
                R"("ForceNewCluster":false,"Spec":{"Name":"default","Labels":null,"Orchestration":{},)"
                R"("Raft":{"ElectionTick":0,"HeartbeatTick":0},"Dispatcher":{},"CAConfig":{},"TaskDefaults":{},)"
                R"("EncryptionConfig":{"AutoLockManagers":false}},"AutoLockManagers":false,"Availability":"",)"
                R"("DefaultAddrPool":null,"SubnetSize":0})"));
}

TEST_P(DroveTest, InitWithAnAnswerThatIsNoJSONTextGivesADecodingErrorAndNoID) {
  // The status is 200, so the error can only come from decoding: an object stands where a JSON
  // string is expected.
  srv->Reply("POST", "/drove/init", engineserver::JSON(200, R"({"ID":"node-1"})"));
  auto [id, err] = NewClient()->DroveInit(base::Background(), {});
  EXPECT_TRUE(err);
  EXPECT_EQ(id, "");
}

TEST_P(DroveTest, LeaveSendsForceOnlyWhenAskedAndNoBody) {
  srv->Reply("POST", "/drove/leave", engineserver::Status(200));
  auto c = NewClient();
  struct Case {
    bool force;
    std::string want_query;
  } cases[] = {{false, ""}, {true, "force=1"}};
  for (const auto& k : cases) {
    // Only expects exactly one request on the route, so without this the second case would find
    // two.
    srv->ClearRequests();
    ASSERT_FALSE(c->DroveLeave(base::Background(), k.force));
    auto sent = Only("/drove/leave");
    EXPECT_EQ(sent.raw_query, k.want_query) << k.force;
    EXPECT_EQ(sent.body, "") << k.force;
    EXPECT_FALSE(sent.header.Has("Content-Type")) << k.force;
  }
}

TEST_P(DroveTest, JoinAndUnlockSendTheirRequestsAndReturnTheEnginesError) {
  srv->Reply("POST", "/drove/join", engineserver::ErrorJSON(503, "node is already part of a cluster"));
  srv->Reply("POST", "/drove/unlock", engineserver::Status(200));
  auto c = NewClient();

  base::Error err = c->DroveJoin(base::Background(), {.RemoteAddrs = {"10.0.0.1:2377"}, .JoinToken = "tok"});
  EXPECT_TRUE(IsUnavailable(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Error response from daemon: node is already part of a cluster");
  EXPECT_EQ(JSONValue(Only("/drove/join").body),
            JSONValue(R"({"ListenAddr":"","AdvertiseAddr":"","DataPathAddr":"","RemoteAddrs":["10.0.0.1:2377"],)"
                      R"("JoinToken":"tok","Availability":""})"));

  ASSERT_FALSE(c->DroveUnlock(base::Background(), {.UnlockKey = "SWMKEY-1"}));
  EXPECT_EQ(JSONValue(Only("/drove/unlock").body), JSONValue(R"({"UnlockKey":"SWMKEY-1"})"));
}

TEST_P(DroveTest, UnlockKeyAndInspectDecodeTheAnswers) {
  srv->Reply("GET", "/drove/unlockkey", engineserver::JSON(200, R"({"UnlockKey":"SWMKEY-1"})"));
  srv->Reply("GET", "/drove",
             engineserver::JSON(200, R"({"ID":"c1","Version":{"Index":7},"JoinTokens":{"Worker":"w","Manager":"m"}})"));
  auto c = NewClient();
  auto [key, kerr] = c->DroveGetUnlockKey(base::Background());
  ASSERT_FALSE(kerr) << kerr.Message();
  EXPECT_EQ(key.UnlockKey, "SWMKEY-1");
  auto [cluster, err] = c->DroveInspect(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cluster.ID, "c1");
  EXPECT_EQ(cluster.Version.Index, 7u);
  EXPECT_EQ(cluster.JoinTokens.Manager, "m");
  EXPECT_EQ(Only("/drove").method, "GET");
}

TEST_P(DroveTest, InspectOfANodeThatIsNoManagerFailsWithTheEnginesKind) {
  srv->Reply("GET", "/drove", engineserver::ErrorJSON(503, "This node is not a drove manager."));
  auto [cluster, err] = NewClient()->DroveInspect(base::Background());
  EXPECT_TRUE(IsUnavailable(err)) << err.Message();
  // A failed call gives a default-constructed Drove beside the error, so no field holds anything
  // from the error answer.
  EXPECT_EQ(cluster, drove::Drove{});
}

TEST_P(DroveTest, UpdateAlwaysSendsTheVersionAndAllThreeRotationFlags) {
  srv->Reply("POST", "/drove/update", engineserver::Status(200));
  auto c = NewClient();
  struct Case {
    drove::UpdateFlags flags;
    // The expected text has the keys in alphabetical order, although DroveUpdate sets version
    // first; the encoded query does not keep the order of the Set calls.
    std::string want_query;
  } cases[] = {
      {{}, "rotateManagerToken=false&rotateManagerUnlockKey=false&rotateWorkerToken=false&version=12"},
      {{.RotateWorkerToken = true, .RotateManagerUnlockKey = true},
       "rotateManagerToken=false&rotateManagerUnlockKey=true&rotateWorkerToken=true&version=12"},
  };
  drove::Spec spec;
  // Durations travel as nanoseconds: 5 s becomes 5000000000 in the body.
  spec.Dispatcher.HeartbeatPeriod = std::chrono::seconds(5);
  for (const auto& k : cases) {
    srv->ClearRequests();
    ASSERT_FALSE(c->DroveUpdate(base::Background(), {.Index = 12}, spec, k.flags));
    auto sent = Only("/drove/update");
    EXPECT_EQ(sent.raw_query, k.want_query);
    EXPECT_EQ(JSONValue(sent.body)["Dispatcher"], JSONValue(R"({"HeartbeatPeriod":5000000000})"));
  }
}

// NodeInspectWithRaw returns the node, the answer's bytes and the error together, so a caller can
// still use the bytes when the answer does not fit the type.
TEST_P(DroveTest, NodeInspectGivesTheNodeAndTheBytesEvenWhenTheyDoNotDecode) {
  const std::string good = R"({"ID":"n1","Spec":{"Role":"manager"},"ManagerStatus":{"Leader":true}})";
  // Valid JSON whose Role is a number where the node type has a string, so the failure is one of
  // type, not of syntax.
  const std::string bad = R"({"ID":"n2","Spec":{"Role":7}})";
  srv->Reply("GET", "/nodes/n1", engineserver::JSON(200, good));
  srv->Reply("GET", "/nodes/n2", engineserver::JSON(200, bad));
  auto c = NewClient();

  // Surrounding white space is trimmed before the path is built, so "  n1\n" reaches /nodes/n1.
  auto [node, raw, err] = c->NodeInspectWithRaw(base::Background(), "  n1\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(node.ID, "n1");
  EXPECT_EQ(node.Spec.Role, "manager");
  EXPECT_TRUE(node.ManagerStatus->Leader);
  EXPECT_EQ(raw, good);
  EXPECT_EQ(Only("/nodes/n1").path, "/v1.51/nodes/n1");

  auto [partial, badRaw, decodeErr] = c->NodeInspectWithRaw(base::Background(), "n2");
  EXPECT_TRUE(decodeErr);
  // ID survives a decode that fails further on at Role. Callers must look at the error, since a
  // filled ID does not mean a complete node.
  EXPECT_EQ(partial.ID, "n2");
  EXPECT_EQ(badRaw, bad);
}

TEST_P(DroveTest, IdentifiersAreCheckedBeforeAnythingIsSent) {
  auto c = NewClient();
  const auto ctx = base::Background();
  // The calls run while this table is built, and each row keeps the resulting error; the loop
  // below only compares. std::get<2> picks the error out of the tuple the inspect calls return,
  // after the object and the bytes.
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"node inspect", std::get<2>(c->NodeInspectWithRaw(ctx, " ")), "invalid node name or ID: value is empty"},
      {"node remove", c->NodeRemove(ctx, "", {}), "invalid node name or ID: value is empty"},
      {"node update", c->NodeUpdate(ctx, "\t", {}, {}), "invalid node name or ID: value is empty"},
      {"task inspect", std::get<2>(c->TaskInspectWithRaw(ctx, "")), "invalid task name or ID: value is empty"},
      {"node path", c->NodeRemove(ctx, "../containers/x", {}),
       R"(invalid node name or ID "../containers/x": "." and ".." path segments are not allowed)"},
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(IsInvalidParameter(k.err)) << k.name;
    EXPECT_EQ(k.err.Message(), k.want) << k.name;
  }
  // No reply was registered, and the list must be empty after all five calls: the identifier is
  // rejected ahead of the send.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(DroveTest, NodeRemoveAndUpdateSendTheirQueries) {
  srv->Reply("DELETE", "/nodes/{id}", engineserver::Status(200));
  srv->Reply("POST", "/nodes/{id}/update", engineserver::ErrorJSON(500, "update out of sequence"));
  auto c = NewClient();

  ASSERT_FALSE(c->NodeRemove(base::Background(), "n1", {}));
  ASSERT_FALSE(c->NodeRemove(base::Background(), "n1", {.Force = true}));
  // Two requests are expected on this route, so Only does not fit; they are listed in the order
  // sent.
  auto removes = srv->RequestsTo("/nodes/n1");
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(removes[0].raw_query, "");
  EXPECT_EQ(removes[1].raw_query, "force=1");

  drove::NodeSpec spec;
  spec.Availability = "drain";
  base::Error err = c->NodeUpdate(base::Background(), "n1", {.Index = 42}, spec);
  // 500 maps to kInternal. The request was recorded all the same, so its query and body can be
  // checked after the error.
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  auto sent = Only("/nodes/n1/update");
  EXPECT_EQ(sent.raw_query, "version=42");
  // Role was never set and is left out of the body, while unset Labels go out as null.
  EXPECT_EQ(JSONValue(sent.body), JSONValue(R"({"Labels":null,"Availability":"drain"})"));
}

TEST_P(DroveTest, ListsSendFiltersInTheCurrentFormWhateverTheVersion) {
  srv->Reply("GET", "/nodes", engineserver::JSON(200, R"([{"ID":"n1"},{"ID":"n2"}])"));
  srv->Reply("GET", "/tasks", engineserver::JSON(200, R"([{"ID":"t1","Status":{"State":"running"}}])"));
  // Asks for an old API version to show that it does not change the filter form: a map from each
  // value to true, such as {"role":{"manager":true}}.
  auto c = NewClient({WithVersion("1.21")});
  drove::NodeListOptions nodeOpts;
  nodeOpts.Filters.Add("role", "manager");
  auto [nodes, err] = c->NodeList(base::Background(), nodeOpts);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].ID, "n2");
  EXPECT_EQ(Only("/nodes").query.Get("filters"), R"({"role":{"manager":true}})");

  drove::TaskListOptions taskOpts;
  taskOpts.Filters.Add("service", "web");
  auto [tasks, terr] = c->TaskList(base::Background(), taskOpts);
  ASSERT_FALSE(terr) << terr.Message();
  EXPECT_EQ(tasks.at(0).Status.State, "running");
  EXPECT_EQ(Only("/tasks").query.Get("filters"), R"({"service":{"web":true}})");

  // No filters, no parameter.
  srv->ClearRequests();
  auto [all, aerr] = c->TaskList(base::Background(), {});
  ASSERT_FALSE(aerr);
  EXPECT_EQ(Only("/tasks").raw_query, "");
}

TEST_P(DroveTest, TaskInspectDecodesTheTask) {
  srv->Reply("GET", "/tasks/t1", engineserver::JSON(200, R"({"ID":"t1","Slot":2,"DesiredState":"running"})"));
  auto [task, raw, err] = NewClient()->TaskInspectWithRaw(base::Background(), "t1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(task.Slot, 2);
  EXPECT_EQ(task.DesiredState, "running");
}

TEST_P(DroveTest, TaskLogsSendsTheLogQueryAndHandsOverTheStream) {
  srv->Reply("GET", "/tasks/{id}/logs", engineserver::Text(200, "line 1\nline 2\n"));
  auto c = NewClient();
  // Until is set in the second case but absent from its want_query, because droveLogsQuery does
  // not send it. Since is already a Unix timestamp and comes through unchanged as 1700000000.5.
  struct Case {
    std::string name;
    container::LogsOptions options;
    std::string want_query;
  } cases[] = {
      {"every option off still sends tail", {}, "tail="},
      {"every flag",
       {.ShowStdout = true,
        .ShowStderr = true,
        .Since = "1700000000.5",
        .Until = "1800000000",
        .Timestamps = true,
        .Follow = true,
        .Tail = "10",
        .Details = true},
       "details=1&follow=1&since=1700000000.5&stderr=1&stdout=1&tail=10&timestamps=1"},
  };
  for (const auto& k : cases) {
    srv->ClearRequests();
    auto body = c->TaskLogs(base::Background(), "t1", k.options);
    ASSERT_TRUE(body.ok()) << k.name << ": " << body.error().Message();
    // Reads to the end and closes before the asserts on text, so a failed assert cannot return
    // with the stream still open. The double star goes through the Result and then the pointer it
    // holds.
    auto text = base::ReadAll(**body);
    (*body)->Close().Ignore();
    ASSERT_TRUE(text.ok()) << k.name;
    EXPECT_EQ(*text, "line 1\nline 2\n") << k.name;
    EXPECT_EQ(Only("/tasks/t1/logs").raw_query, k.want_query) << k.name;
  }
}

TEST_P(DroveTest, TaskLogsSendsTheIdAsGivenAndFailsOnlyForPathSegmentsOrABadSince) {
  auto c = NewClient();
  // A blank id goes out; the engine's answer decides.
  auto blank = c->TaskLogs(base::Background(), "", {});
  // No reply is registered here, so the not-found answer is the test server's own and shows that
  // the request went out.
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(IsNotFound(blank.error())) << blank.error().Message();
  ASSERT_EQ(srv->Requests().size(), 1u);
  // The blank id leaves no double slash: the path is /tasks/logs and not /tasks//logs.
  EXPECT_EQ(srv->Requests()[0].path, "/v1.51/tasks/logs");

  srv->ClearRequests();
  auto since = c->TaskLogs(base::Background(), "t1", {.Since = "yesterday"});
  ASSERT_FALSE(since.ok());
  // The conversion's own error, not wrapped.
  EXPECT_EQ(since.error().Message(), "failed to parse value as time or duration: \"yesterday\"");
  auto dots = c->TaskLogs(base::Background(), "../../containers/x", {});
  ASSERT_FALSE(dots.ok());
  EXPECT_TRUE(IsInvalidParameter(dots.error()));
  // Covers both calls since ClearRequests: neither the bad Since nor the dot segments caused a
  // request.
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace engine::client
