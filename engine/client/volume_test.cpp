/*
 * Drives the client's volume calls against a scripted engine server and checks both what comes
 * back and what was sent. A test registers replies on srv, builds a client with NewClient, makes
 * the call and then reads the recorded requests for method, query, header or body. Loops over
 * cases call ClearRequests at the start of each round, which drops the recorded requests but keeps
 * the replies, so a count of one belongs to that case alone. Several error tests also assert that
 * the volume path saw no request, which pins where the client stops a call.
 */
#include <gtest/gtest.h>

#include "engine/api/types/drove/common.h"
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/json_test.h"

namespace engine::client {
namespace {

namespace volume = api::types::volume;
namespace drove = api::types::drove;

class VolumeTest : public EngineTest {};
// TEST_P bodies run only through an instantiation; this one runs them twice, with true and with
// false.
INSTANTIATE_TEST_SUITE_P(Listeners, VolumeTest, ::testing::Values(true, false), ListenerName);

TEST_P(VolumeTest, CreatePostsTheOptionsAndDecodesTheVolume) {
  srv->Reply("POST", "/volumes/create",
             engineserver::JSON(201, R"({"Name":"data","Driver":"local","Mountpoint":"/var/lib/v/data",)"
                                     R"("Labels":{},"Options":null,"Scope":"local","CreatedAt":"2024-01-02T03:04:05Z"})"));
  auto cli = NewClient();
  struct Case {
    volume::CreateOptions options;
    std::string wantBody;
  } cases[] = {
      // Every key is left out when empty.
      {{}, "{}"},
      {{.Driver = "local", .DriverOpts = {{"type", "tmpfs"}}, .Name = "data"},
       R"({"Driver":"local","DriverOpts":{"type":"tmpfs"},"Name":"data"})"},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto [v, err] = cli->VolumeCreate(base::Background(), c.options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(v.Name, "data");
    EXPECT_EQ(v.Mountpoint, "/var/lib/v/data");
    // The reply has `"Labels":{}` but `"Options":null`: an empty object decodes to a present,
    // empty map and null to no value, and the two must stay distinct.
    EXPECT_TRUE(v.Labels.has_value());
    EXPECT_FALSE(v.Options.has_value());
    auto sent = srv->RequestsTo("/volumes/create");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
    // Bodies are compared as parsed JSON, so spacing and key order do not matter; the raw text is
    // printed on a mismatch.
    EXPECT_EQ(JSONValue(sent[0].body), JSONValue(c.wantBody)) << sent[0].body;
  }
}

// The raw bytes must survive a decoding failure, since they are then the one way for a caller to
// see what the engine answered.
TEST_P(VolumeTest, InspectWithRawGivesTheBytesEvenWhenTheyDoNotDecode) {
  const std::string good = R"({"Name":"data","Driver":"local","UsageData":{"RefCount":2,"Size":4096}})";
  srv->Reply("GET", "/volumes/data", engineserver::JSON(200, good));
  srv->Reply("GET", "/volumes/broken", engineserver::Text(200, "<html>oops</html>"));
  auto cli = NewClient();

  // The blanks around the ID are trimmed before the path is built; otherwise this would not match
  // the reply for `/volumes/data`.
  auto [v, raw, err] = cli->VolumeInspectWithRaw(base::Background(), " data ");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(raw, good);
  EXPECT_EQ(v.UsageData, (volume::UsageData{.RefCount = 2, .Size = 4096}));

  // Status 200 with a body that is not JSON: the error is set, yet the raw text is still filled
  // in.
  auto [bad, badRaw, badErr] = cli->VolumeInspectWithRaw(base::Background(), "broken");
  EXPECT_TRUE(badErr);
  EXPECT_EQ(badRaw, "<html>oops</html>");

  auto [plain, plainErr] = cli->VolumeInspect(base::Background(), "data");
  ASSERT_FALSE(plainErr) << plainErr.Message();
  // Both calls decode the same reply, so dropping the raw text must not change the volume.
  EXPECT_EQ(plain, v);
}

TEST_P(VolumeTest, InspectChecksTheIDAndReportsAMissingVolumeAsNotFound) {
  srv->Reply("GET", "/volumes/{id}", engineserver::ErrorJSON(404, "get nope: no such volume"));
  auto cli = NewClient();
  auto [v, err] = cli->VolumeInspect(base::Background(), "nope");
  EXPECT_TRUE(IsNotFound(err)) << err.Message();
  EXPECT_EQ(err.Message(), "Error response from daemon: get nope: no such volume");

  auto [e, emptyErr] = cli->VolumeInspect(base::Background(), " ");
  EXPECT_EQ(emptyErr.Message(), "invalid volume name or ID: value is empty");
  EXPECT_TRUE(IsInvalidParameter(emptyErr));
  // The total of one request covers both calls: the missing volume used it, so the blank ID sent
  // nothing. It also shows that a client built without options does not ping first.
  EXPECT_EQ(srv->RequestsTo("/volumes/nope").size(), 1u);
  EXPECT_EQ(srv->Requests().size(), 1u);
}

// One filter has two wire forms: a map of values to true in the current form, and a plain list for
// a client fixed at 1.21. No case negotiates, so the version is known when the query is built.
TEST_P(VolumeTest, ListSendsFiltersInTheFormOfTheVersionHeldWhenTheCallStarts) {
  srv->Reply("GET", "/volumes",
             engineserver::JSON(200, R"({"Volumes":[{"Name":"a"},{"Name":"b"}],"Warnings":["slow driver"]})"));
  volume::ListOptions dangling;
  dangling.Filters.Add("dangling", "true");
  struct Case {
    std::string name;
    std::vector<Opt> opts;
    volume::ListOptions options;
    std::string wantFilters;  // empty: no "filters" key
  } cases[] = {
      {"no filters", {}, {}, ""},
      {"current form", {}, dangling, R"({"dangling":{"true":true}})"},
      {"fixed at 1.21", {WithVersion("1.21")}, dangling, R"({"dangling":["true"]})"},
  };
  for (auto& c : cases) {
    srv->ClearRequests();
    auto [list, err] = NewClient(c.opts)->VolumeList(base::Background(), c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_TRUE(list.Volumes.has_value());
    ASSERT_EQ(list.Volumes->size(), 2u);
    EXPECT_EQ(list.Volumes->at(1).Name, "b");
    EXPECT_EQ(list.Warnings, (std::vector<std::string>{"slow driver"}));
    auto sent = srv->RequestsTo("/volumes");
    ASSERT_EQ(sent.size(), 1u);
    // Has tells an absent key from an empty one; Get gives empty text for the case without filters
    // and could not show that the key was left out.
    EXPECT_EQ(sent[0].query.Has("filters"), !c.wantFilters.empty()) << c.name;
    EXPECT_EQ(sent[0].query.Get("filters"), c.wantFilters) << c.name;
  }
}

// The reclaimed space is 2^64 - 1, the largest uint64_t. Reading it through a signed integer or a
// double would lose the value, so this pins an exact unsigned decode.
TEST_P(VolumeTest, PruneSendsTheCurrentFilterFormAndDecodesTheReport) {
  srv->Reply("POST", "/volumes/prune",
             engineserver::JSON(200, R"({"VolumesDeleted":["a"],"SpaceReclaimed":18446744073709551615})"));
  api::types::filters::Args f;
  f.Add("label", "tmp");
  auto [report, err] = NewClient()->VolumesPrune(base::Background(), f);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report.VolumesDeleted, (std::vector<std::string>{"a"}));
  EXPECT_EQ(report.SpaceReclaimed, UINT64_MAX);
  auto sent = srv->RequestsTo("/volumes/prune");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].query.Get("filters"), R"({"label":{"tmp":true}})");
}

TEST_P(VolumeTest, PruneFailsOnOldEnginesAndOnAnswersThatDoNotDecode) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.24"));
  // Negotiation settles on 1.24, one step below the 1.25 that pruning needs, so the gate fails
  // after the ping and before the prune request.
  auto [old, oldErr] = NewClient({WithAPIVersionNegotiation()})->VolumesPrune(base::Background(), {});
  EXPECT_EQ(oldErr.Message(), R"("volume prune" requires API version 1.25, but the Velkor daemon API version is 1.24)");
  EXPECT_TRUE(srv->RequestsTo("/volumes/prune").empty());

  srv->Reply("POST", "/volumes/prune", engineserver::JSON(200, "[]"));
  // The 1.24 ping reply is still registered, but this client does not negotiate, so it passes the
  // gate and gets as far as decoding. An array where an object belongs then fails, and the report
  // stays at its default.
  auto [report, err] = NewClient()->VolumesPrune(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Error retrieving volume prune report: json: cannot unmarshal array"))
      << err.Message();
  EXPECT_EQ(report, volume::PruneReport{});
}

// The cases sit on both sides of the limit: a forced removal on 1.24 succeeds without the flag,
// 1.25 is the first version to get `force=1`, and on 1.51 an unforced removal sends no query.
TEST_P(VolumeTest, RemoveAsksForForceOnlyFrom125) {
  srv->Reply("DELETE", "/volumes/{id}", engineserver::Status(204));
  struct Case {
    std::string engine;
    bool force;
    std::string wantQuery;
  } cases[] = {{"1.24", true, ""}, {"1.25", true, "force=1"}, {"1.51", false, ""}};
  for (const auto& c : cases) {
    srv->ClearRequests();
    // Each case sets its own ping answer and builds a new client, so no case inherits a version
    // settled in another.
    srv->Reply("", "/_ping", engineserver::PingOK(c.engine));
    auto cli = NewClient({WithAPIVersionNegotiation()});
    ASSERT_FALSE(cli->VolumeRemove(base::Background(), " data ", c.force)) << c.engine;
    auto sent = srv->RequestsTo("/volumes/data");
    ASSERT_EQ(sent.size(), 1u) << c.engine;
    EXPECT_EQ(sent[0].method, "DELETE");
    // The unforced case must carry the negotiated version too, although VolumeRemove itself
    // settles the version only when force is set.
    EXPECT_EQ(sent[0].version, c.engine);
    EXPECT_EQ(sent[0].raw_query, c.wantQuery) << c.engine;
  }
}

// Whether the flag may be sent depends on the version, so a failed ping ends the call with the
// ping's error instead of falling back to a plain removal.
TEST_P(VolumeTest, AForcedRemoveSendsNothingWhenTheVersionCannotBeSettled) {
  srv->Reply("", "/_ping", engineserver::ErrorJSON(503, "not ready"));
  base::Error err = NewClient({WithAPIVersionNegotiation()})->VolumeRemove(base::Background(), "data", true);
  EXPECT_TRUE(IsUnavailable(err)) << err.Message();
  EXPECT_TRUE(srv->RequestsTo("/volumes/data").empty());
}

TEST_P(VolumeTest, RemoveOfAVolumeInUseIsAConflict) {
  srv->Reply("DELETE", "/volumes/{id}", engineserver::ErrorJSON(409, "volume is in use"));
  auto cli = NewClient();
  EXPECT_TRUE(IsConflict(cli->VolumeRemove(base::Background(), "data", false)));
  // Force is set here, yet the ID error comes back: the ID is checked before the version and the
  // flag.
  EXPECT_EQ(cli->VolumeRemove(base::Background(), "", true).Message(), "invalid volume name or ID: value is empty");
}

// The index goes in the query and the spec in the body. Default arguments still send both, as
// `version=0` and `{}`, so neither is left out when empty.
TEST_P(VolumeTest, UpdatePutsTheSpecWithTheVersionIndex) {
  srv->Reply("PUT", "/volumes/{id}", engineserver::Status(200));
  auto cli = NewClient();
  struct Case {
    drove::Version version;
    volume::UpdateOptions options;
    std::string wantVersion, wantBody;
  } cases[] = {
      {{}, {}, "0", "{}"},
      {{.Index = 42}, {.Spec = volume::ClusterVolumeSpec{.Availability = "drain"}}, "42",
       R"({"Spec":{"Availability":"drain"}})"},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    // VolumeUpdate needs 1.42, and this client passes that gate without negotiating.
    ASSERT_FALSE(cli->VolumeUpdate(base::Background(), "cv1", c.version, c.options));
    auto sent = srv->RequestsTo("/volumes/cv1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].raw_query, "version=" + c.wantVersion);
    EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(JSONValue(sent[0].body), JSONValue(c.wantBody));
  }
}

// The same client makes both calls, and the order matters: the check for no requests at all holds
// only while nothing has triggered the ping.
TEST_P(VolumeTest, UpdateChecksTheIDBeforeTheVersionAndNeeds142) {
  srv->Reply("", "/_ping", engineserver::PingOK("1.41"));
  auto cli = NewClient({WithAPIVersionNegotiation()});
  // The empty id fails before anything is sent, the ping included.
  EXPECT_EQ(cli->VolumeUpdate(base::Background(), "  ", {}, {}).Message(),
            "invalid volume name or ID: value is empty");
  EXPECT_TRUE(srv->Requests().empty());

  // A valid ID gets as far as the version gate. The ping may now be recorded, so only the volume
  // path is required to be empty.
  base::Error err = cli->VolumeUpdate(base::Background(), "cv1", {.Index = 1}, {});
  EXPECT_EQ(err.Message(), R"("volume update" requires API version 1.42, but the Velkor daemon API version is 1.41)");
  EXPECT_TRUE(srv->RequestsTo("/volumes/cv1").empty());
}

}  // namespace
}  // namespace engine::client
