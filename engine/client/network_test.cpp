/*
 * Drives the client's network operations against canned answers set on srv, then checks both the
 * decoded results and the requests srv recorded. Answers are registered by method and path, and
 * registering the same pair again replaces the earlier answer, which some tests use to go from
 * success to failure. RequestsTo takes the path without its version prefix, while the recorded
 * path keeps it. Loops that count requests per case clear the record first.
 */
#include <gtest/gtest.h>

#include "engine/api/types/network/create.h"
#include "engine/api/types/network/options.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace network = api::types::network;

class NetworkTest : public EngineTest {};
// Each test below runs twice, once for each value of the parameter.
INSTANTIATE_TEST_SUITE_P(Listeners, NetworkTest, ::testing::Values(true, false), ListenerName);

TEST_P(NetworkTest, CreateAsksEnginesBefore144ToRefuseDuplicateNames) {
  struct Case {
    std::string engine;
    // 1.43 and 1.44 sit on either side of the boundary, so a comparison that is off by one version
    // fails here.
    bool wantCheckDuplicate;
  } cases[] = {{"1.43", true}, {"1.44", false}, {"1.51", false}};
  for (const auto& c : cases) {
    // Every case expects exactly one create request, so those of the case before must go.
    srv->ClearRequests();
    srv->Reply("", "/_ping", engineserver::PingOK(c.engine));
    srv->Reply("POST", "/networks/create", engineserver::JSON(201, R"({"Id":"n1","Warning":"careful"})"));
    // A new client per case starts with no version negotiated and takes it from this case's ping.
    auto cli = NewClient({WithAPIVersionNegotiation()});
    network::CreateOptions opts{.Driver = "bridge", .EnableIPv6 = false, .Labels = {{"app", "web"}}};
    auto [resp, err] = cli->NetworkCreate(base::Background(), " web ", opts);
    ASSERT_FALSE(err) << c.engine << ": " << err.Message();
    EXPECT_EQ(resp, (network::CreateResponse{.ID = "n1", .Warning = "careful"})) << c.engine;

    auto sent = srv->RequestsTo("/networks/create");
    ASSERT_EQ(sent.size(), 1u) << c.engine;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v" + c.engine + "/networks/create");
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
    // The name goes as given; an unset EnableIPv4 stays out, a set
    // EnableIPv6 goes even when false.
    std::string want =
        R"({"Driver":"bridge","Scope":"","EnableIPv6":false,"IPAM":null,"Internal":false,"Attachable":false,)"
        R"("Ingress":false,"ConfigOnly":false,"ConfigFrom":null,"Options":null,"Labels":{"app":"web"},)"
        R"("Name":" web ")";
    // The expected text is left without its closing brace so that the flag can be added as the
    // last member: 1.43 ends in "CheckDuplicate":true, while the others just close the object.
    want += c.wantCheckDuplicate ? R"(,"CheckDuplicate":true})" : "}";
    EXPECT_EQ(JSONValue(sent[0].body), JSONValue(want)) << c.engine << ": " << sent[0].body;
  }
}

// The failed ping has to stop NetworkCreate before its post, because the body cannot be chosen
// without a version. The ping's own error kind reaches the caller.
TEST_P(NetworkTest, CreateSendsNothingWhenTheVersionCannotBeSettled) {
  srv->Reply("", "/_ping", engineserver::ErrorJSON(500, "starting up"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  auto [resp, err] = cli->NetworkCreate(base::Background(), "web", {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsInternal(err)) << err.Message();
  EXPECT_TRUE(srv->RequestsTo("/networks/create").empty());
}

// Status 409 becomes a conflict error, the engine's message gets the "Error response from daemon:
// " prefix, and the response stays empty.
TEST_P(NetworkTest, CreateReturnsTheEnginesErrorWithItsKind) {
  srv->Reply("POST", "/networks/create", engineserver::ErrorJSON(409, "network with name web already exists"));
  auto [resp, err] = NewClient()->NetworkCreate(base::Background(), "web", {});
  EXPECT_TRUE(IsConflict(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Error response from daemon: network with name web already exists");
  EXPECT_EQ(resp, network::CreateResponse{});
}

TEST_P(NetworkTest, ConnectAndDisconnectCheckTheNetworkFirstThenTheContainer) {
  struct Case {
    std::string name, networkID, containerID, wantErr;
  } cases[] = {
      {"blank network, empty container", "  ", "", "invalid network name or ID: value is empty"},
      {"blank container", "n1", " \t", "invalid container name or ID: value is empty"},
      {"dot segment", "..", "c1", R"(invalid network name or ID "..": "." and ".." path segments are not allowed)"},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    base::Error connect = cli->NetworkConnect(base::Background(), c.networkID, c.containerID, nullptr);
    base::Error disconnect = cli->NetworkDisconnect(base::Background(), c.networkID, c.containerID, true);
    for (const auto& err : {connect, disconnect}) {
      EXPECT_EQ(err.Message(), c.wantErr) << c.name;
      EXPECT_TRUE(IsInvalidParameter(err)) << c.name;
    }
  }
  // One check covers all six calls, two for each of the three cases: none of them may reach the
  // server.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(NetworkTest, ConnectSendsTheTrimmedContainerAndTheEndpointSettingsWhenGiven) {
  srv->Reply("POST", "/networks/{id}/connect", engineserver::Status(200));
  auto cli = NewClient();
  network::EndpointSettings ep{.Aliases = std::vector<std::string>{"db"}};
  ASSERT_FALSE(cli->NetworkConnect(base::Background(), " n1 ", " c1 ", &ep));
  // The null settings are the point of this second call: its body must hold the container alone,
  // with no EndpointConfig key, not even a null one.
  ASSERT_FALSE(cli->NetworkConnect(base::Background(), "n1", "c2", nullptr));

  auto sent = srv->RequestsTo("/networks/n1/connect");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/v1.51/networks/n1/connect");
  auto body = JSONValue(sent[0].body);
  // Just the two values set by the test are compared, so other members of the endpoint settings
  // may appear in the body without failing it.
  EXPECT_EQ(body["Container"], base::json::Value("c1"));
  EXPECT_EQ(body["EndpointConfig"]["Aliases"], JSONValue(R"(["db"])"));
  EXPECT_EQ(JSONValue(sent[1].body), JSONValue(R"({"Container":"c2"})"));
}

TEST_P(NetworkTest, DisconnectSendsTheContainerAndForce) {
  srv->Reply("POST", "/networks/{id}/disconnect", engineserver::Status(200));
  auto cli = NewClient();
  ASSERT_FALSE(cli->NetworkDisconnect(base::Background(), "n1", " c1", true));
  auto sent = srv->RequestsTo("/networks/n1/disconnect");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(JSONValue(sent[0].body), JSONValue(R"({"Container":"c1","Force":true})"));

  // This replaces the 200 answer above, so the same call now fails and its 404 must come back as a
  // not-found error.
  srv->Reply("POST", "/networks/{id}/disconnect", engineserver::ErrorJSON(404, "No such container: c1"));
  base::Error err = cli->NetworkDisconnect(base::Background(), "n1", "c1", false);
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
}

TEST_P(NetworkTest, InspectSendsVerboseAndScopeOnlyWhenSet) {
  srv->Reply("GET", "/networks/{id}", engineserver::JSON(200, R"({"Name":"web","Id":"n1","Driver":"bridge"})"));
  auto cli = NewClient();
  struct Case {
    network::InspectOptions options;
    // The expected query has scope before verbose although the client sets verbose first, so the
    // keys are compared in their encoded order.
    std::string wantQuery;
  } cases[] = {{{}, ""}, {{.Scope = "local", .Verbose = true}, "scope=local&verbose=true"}};
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [n, err] = cli->NetworkInspect(base::Background(), " n1 ", c.options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(n.Name, "web");
    EXPECT_EQ(n.ID, "n1");
    auto sent = srv->RequestsTo("/networks/n1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].raw_query, c.wantQuery);
  }
}

TEST_P(NetworkTest, InspectWithRawGivesTheBytesEvenWhenTheyDoNotDecode) {
  // The record has no place for "Unknown": decoding must pass over it, while the raw bytes must
  // still contain it.
  const std::string good = R"({"Name":"web","Id":"n1","Unknown":[1,2]})";
  srv->Reply("GET", "/networks/good", engineserver::JSON(200, good));
  srv->Reply("GET", "/networks/bad", engineserver::Text(200, "not json"));
  auto cli = NewClient();

  auto [n, raw, err] = cli->NetworkInspectWithRaw(base::Background(), "good", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(raw, good);
  EXPECT_EQ(n.ID, "n1");

  // The answer has status 200, so the request succeeds and the error can come only from decoding.
  // That is the case where the bytes are kept.
  auto [bad, badRaw, badErr] = cli->NetworkInspectWithRaw(base::Background(), "bad", {});
  EXPECT_TRUE(badErr);
  EXPECT_EQ(badRaw, "not json");

  // An empty ID fails before any request, so there are no bytes to return.
  auto [none, noneRaw, noneErr] = cli->NetworkInspectWithRaw(base::Background(), "", {});
  EXPECT_EQ(noneErr.Message(), "invalid network name or ID: value is empty");
  EXPECT_TRUE(noneRaw.empty());
}

// The engine does send a body with its 404, but that body goes into the error and is not handed
// back as raw bytes.
TEST_P(NetworkTest, InspectOfAMissingNetworkIsNotFoundAndGivesNoBytes) {
  srv->Reply("GET", "/networks/{id}", engineserver::ErrorJSON(404, "network n9 not found"));
  auto [n, raw, err] = NewClient()->NetworkInspectWithRaw(base::Background(), "n9", {});
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
  EXPECT_TRUE(raw.empty());
}

TEST_P(NetworkTest, ListSendsFiltersInTheFormOfTheVersionHeldWhenTheCallStarts) {
  srv->Reply("GET", "/networks", engineserver::JSON(200, R"([{"Name":"bridge"},{"Name":"host"}])"));
  network::ListOptions filtered;
  filtered.Filters.Add("driver", "bridge");
  struct Case {
    std::string name;
    std::vector<Opt> opts;
    network::ListOptions options;
    std::string wantFilters;  // empty: no "filters" key
  } cases[] = {
      {"no filters", {}, {}, ""},
      {"current form", {}, filtered, R"({"driver":{"bridge":true}})"},
      {"fixed at 1.21", {WithVersion("1.21")}, filtered, R"({"driver":["bridge"]})"},
      // Negotiation to 1.21 happens inside the request; the encoding was
      // chosen with the default version before it.
      {"fresh negotiating client", {WithAPIVersionNegotiation()}, filtered, R"({"driver":{"bridge":true}})"},
  };
  // This answer matters to the negotiating client; the other cases use a version they already
  // hold.
  srv->Reply("", "/_ping", engineserver::PingOK("1.21"));
  for (auto& c : cases) {
    srv->ClearRequests();
    auto cli = NewClient(c.opts);
    auto [list, err] = cli->NetworkList(base::Background(), c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_EQ(list.size(), 2u) << c.name;
    EXPECT_EQ(list[1].Name, "host") << c.name;
    auto sent = srv->RequestsTo("/networks");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // Has tells a missing key from an empty one, which Get alone cannot do, since the first case
    // expects an empty string from it.
    EXPECT_EQ(sent[0].query.Has("filters"), !c.wantFilters.empty()) << c.name;
    EXPECT_EQ(sent[0].query.Get("filters"), c.wantFilters) << c.name;
  }
}

TEST_P(NetworkTest, PruneSendsFiltersAndDecodesTheReport) {
  srv->Reply("POST", "/networks/prune", engineserver::JSON(200, R"({"NetworksDeleted":["n1","n2"]})"));
  api::types::filters::Args f;
  f.Add("until", "24h");
  // 1.25 is the lowest version the prune accepts, so this also shows that the limit itself is
  // allowed.
  auto [report, err] = NewClient({WithVersion("1.25")})->NetworksPrune(base::Background(), f);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report.NetworksDeleted, (std::vector<std::string>{"n1", "n2"}));
  auto sent = srv->RequestsTo("/networks/prune");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1.25/networks/prune");
  EXPECT_EQ(sent[0].query.Get("filters"), R"({"until":{"24h":true}})");
  // The null body passed by NetworksPrune must send no bytes at all, not the text "null".
  EXPECT_TRUE(sent[0].body.empty());
}

// The version check negotiates first and learns 1.24, then refuses. Only requests to the prune
// path are checked, because the ping itself is expected.
TEST_P(NetworkTest, PruneBefore125FailsBeforeAnythingIsSent) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.24"));
  auto [report, err] = NewClient({WithAPIVersionNegotiation()})->NetworksPrune(base::Background(), {});
  EXPECT_EQ(err.Message(), R"("network prune" requires API version 1.25, but the Velkor daemon API version is 1.24)");
  EXPECT_TRUE(srv->RequestsTo("/networks/prune").empty());
}

TEST_P(NetworkTest, APruneAnswerThatDoesNotDecodeGivesAnEmptyReport) {
  // A string stands where the report needs a list. The status is 200, so the failure belongs to
  // decoding and gets the prune prefix.
  srv->Reply("POST", "/networks/prune", engineserver::JSON(200, R"({"NetworksDeleted":"n1"})"));
  auto [report, err] = NewClient()->NetworksPrune(base::Background(), {});
  ASSERT_TRUE(err);
  // The check stops at the start of the decoder's message, so its later wording is free to change.
  EXPECT_TRUE(err.Message().starts_with("Error retrieving network prune report: json: cannot unmarshal"))
      << err.Message();
  EXPECT_EQ(report, network::PruneReport{});
}

TEST_P(NetworkTest, RemoveDeletesTheTrimmedNetwork) {
  srv->Reply("DELETE", "/networks/{id}", engineserver::Status(204));
  auto cli = NewClient();
  // The trailing newline is trimmed along with the leading space, so the request goes to plain
  // "n1".
  ASSERT_FALSE(cli->NetworkRemove(base::Background(), " n1\n"));
  auto sent = srv->RequestsTo("/networks/n1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");

  srv->Reply("DELETE", "/networks/{id}", engineserver::ErrorJSON(403, "bridge is a pre-defined network"));
  EXPECT_TRUE(IsPermissionDenied(cli->NetworkRemove(base::Background(), "bridge")));
  // The empty ID is refused by the client itself, so the 403 answer set above plays no part in
  // this message.
  EXPECT_EQ(cli->NetworkRemove(base::Background(), "").Message(), "invalid network name or ID: value is empty");
}

}  // namespace
}  // namespace engine::client
