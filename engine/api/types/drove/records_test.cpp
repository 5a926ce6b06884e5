/*
 * Checks that the cluster records keep the engine's JSON form in both directions. Saved answers
 * from testdata are read into a record, written back and compared as parsed documents, so key
 * order and spacing don't matter there. Other tests compare whole output strings, which also pins
 * key order, null against absent, base64 and time text. The helpers report problems without
 * stopping the test, so one bad file can produce several failures.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/codec.h"
#include "base/timefmt.h"
#include "engine/api/types/drove/config.h"
#include "engine/api/types/drove/drove.h"
#include "engine/api/types/drove/node.h"
#include "engine/api/types/drove/secret.h"
#include "engine/api/types/drove/service.h"
#include "engine/api/types/drove/task.h"

namespace engine::api::types::drove {
namespace {

namespace json = base::json;

std::string ReadTestdata(const std::string& name) {
  // ctest runs the program in its source folder.
  std::ifstream in("testdata/" + name);
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value. A missing file therefore yields "" and the caller carries on with it.
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json::Value Parse(const std::string& text) {
  json::Value v;
  // An error tests as true, so EXPECT_FALSE here means the text parsed.
  EXPECT_FALSE(json::Unmarshal(text, &v)) << text;
  return v;
}

// The first place two documents differ ("" when equal), so a failure names
// the key rather than dumping both.
std::string FirstDifference(const json::Value& want, const json::Value& got, const std::string& path = "$") {
  // Comparing types first lets the branches below treat got as the same kind as want. A 1 against
  // a "1" at the top gives "$: type differs".
  if (want.type() != got.type()) return path + ": type differs";
  if (want.IsObject()) {
    for (const auto& [k, v] : want.AsObject()) {
      const json::Value* g = got.Find(k);
      if (!g) return path + "." + k + ": missing";
      if (auto d = FirstDifference(v, *g, path + "." + k); !d.empty()) return d;
    }
    // The loop above visits only want's keys, so this one finds keys the writer added, such as a
    // zero field that should have been omitted.
    for (const auto& [k, v] : got.AsObject())
      if (!want.Find(k)) return path + "." + k + ": unexpected";
    return "";
  }
  if (want.IsArray()) {
    // Equal lengths must be settled first, since the loop indexes got with want's positions. Array
    // order counts as a difference.
    if (want.size() != got.size()) return path + ": length differs";
    for (size_t i = 0; i < want.size(); ++i)
      if (auto d = FirstDifference(want.AsArray()[i], got.AsArray()[i], path + "[" + std::to_string(i) + "]");
          !d.empty())
        return d;
    return "";
  }
  return want == got ? "" : path + ": value differs";
}

// Reads the engine's answer into T and writes it back: every key the engine
// writes must survive, and nothing may be added.
template <typename T>
T ExpectRoundTrip(const std::string& file) {
  std::string text = ReadTestdata(file);
  T v{};
  base::Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << file << ": " << err.Message();
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << file;
  if (out.ok()) {
    // Both texts go through Parse, so only content is compared. The ok() guard matters because the
    // EXPECT above doesn't stop a failed result from being dereferenced.
    EXPECT_EQ(FirstDifference(Parse(text), Parse(*out)), "") << file << "\n" << *out;
  }
  return v;
}

// A round trip alone can't show that a value reached the right member, so each record also has
// some fields checked by value.
TEST(DroveRecords, TheEnginesAnswersSurviveAReadAndAWrite) {
  Node n = ExpectRoundTrip<Node>("node.json");
  EXPECT_EQ(n.Version.Index, 373531u);
  EXPECT_EQ(n.Spec.Name, "my-node");
  // ASSERT stops the test here, as the next line dereferences the optional.
  ASSERT_TRUE(n.ManagerStatus.has_value());
  EXPECT_TRUE(n.ManagerStatus->Leader);
  EXPECT_EQ(n.Description.Resources.GenericResources.at(0).DiscreteResourceSpec->Value, 3);
  EXPECT_EQ(n.Description.TLSInfo.CertIssuerSubject.size(), 21u);

  Service s = ExpectRoundTrip<Service>("service.json");
  EXPECT_EQ(s.Spec.TaskTemplate.ContainerSpec->StopGracePeriod, std::chrono::seconds(10));
  EXPECT_EQ(s.Spec.TaskTemplate.ContainerSpec->Mounts.at(0).BindOptions->NonRecursive, true);
  EXPECT_EQ(s.Spec.TaskTemplate.ContainerSpec->Isolation.str(), "default");
  EXPECT_EQ(s.Spec.TaskTemplate.RestartPolicy->MaxAttempts, 0u);
  EXPECT_TRUE(s.PreviousSpec->Mode.Global.has_value());
  // The time keeps the offset it was written with: 120 minutes is +02:00.
  EXPECT_EQ(s.UpdatedAt.offset(), std::chrono::minutes(120));
  EXPECT_TRUE(s.JobStatus->LastExecution.IsZero());

  Task t = ExpectRoundTrip<Task>("task.json");
  EXPECT_EQ(t.Name, "web.1");
  EXPECT_EQ(t.Spec.PluginSpec->Privileges.at(0).Value, std::vector<std::string>{"host"});
  EXPECT_EQ(t.NetworksAttachments.at(0).Network.Spec.ConfigFrom->Network, "base");
  EXPECT_EQ(t.JobIteration->Index, 2u);

  Drove d = ExpectRoundTrip<Drove>("drove.json");
  EXPECT_EQ(d.JoinTokens.Worker, "SWMTKN-1-worker");
  EXPECT_EQ(d.Spec.CAConfig.NodeCertExpiry, std::chrono::hours(24 * 90));
  // An empty optional doesn't equal 0u, so this proves that an explicit 0 was read as present. The
  // round trip then shows OmitEmpty doesn't drop it.
  EXPECT_EQ(d.Spec.Raft.KeepOldSnapshots, 0u);

  Info i = ExpectRoundTrip<Info>("info.json");
  EXPECT_TRUE(i.Cluster->CreatedAt.IsZero());
  EXPECT_EQ(i.RemoteManagers.at(0).Addr, "10.0.0.158:2377");
}

TEST(DroveRecords, EmptyValuesAreWrittenAsTheEngineWritesThem) {
  ServiceSpec unnamed;
  ServiceSpec global;
  // Global has its meaning by being present; its record is empty and must still be written as {}.
  global.Mode.Global = GlobalService{};
  ServiceSpec port;
  port.EndpointSpec = EndpointSpec{.Ports = {PortConfig{.Protocol = "tcp", .PublishedPort = 8080}}};
  Node zero;

  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"no name and no labels: null labels, no name", json::Marshal(unnamed),
       R"({"Labels":null,"TaskTemplate":{"ForceUpdate":0},"Mode":{}})"},
      {"a global service is an empty object under Global", json::Marshal(global),
       R"({"Labels":null,"TaskTemplate":{"ForceUpdate":0},"Mode":{"Global":{}}})"},
      {"a zero target port is left out", json::Marshal(port),
       R"({"Labels":null,"TaskTemplate":{"ForceUpdate":0},"Mode":{},"EndpointSpec":{"Ports":[{"Protocol":"tcp","PublishedPort":8080}]}})"},
      {"version 0 is an empty object and zero times are still written", json::Marshal(zero),
       R"({"ID":"","Version":{},"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
       R"("Spec":{"Labels":null},"Description":{"Platform":{},"Resources":{},"Engine":{},"TLSInfo":{}},"Status":{}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(DroveRecords, SecretAndConfigDataTravelAsBase64) {
  SecretSpec s;
  s.Name = "pw";
  // The 0 and 0xff bytes show that data is handled as bytes, not as terminated or UTF-8 text.
  // "secret" encodes to c2VjcmV0 and the last two bytes to AP8=.
  s.Data = {'s', 'e', 'c', 'r', 'e', 't', 0, 0xff};
  auto text = json::Marshal(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"Name":"pw","Labels":null,"Data":"c2VjcmV0AP8="})");
  SecretSpec back;
  ASSERT_FALSE(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, s);

  ConfigSpec c;
  c.Data = {'x'};
  c.Templating = Driver{.Name = "golang"};
  auto ctext = json::Marshal(c);
  ASSERT_TRUE(ctext.ok());
  EXPECT_EQ(*ctext, R"({"Labels":null,"Data":"eA==","Templating":{"Name":"golang"}})");
}

TEST(DroveRecords, AVersionIsSentAsItsDecimalIndex) {
  EXPECT_EQ(Version{}.String(), "0");
  // The largest uint64_t, 2^64 - 1, would come out wrong if it passed through a signed integer or
  // a double.
  EXPECT_EQ(Version{.Index = 18446744073709551615u}.String(), "18446744073709551615");
}

// Fractions lose their trailing zeros when written, so .500000000 becomes .5, while full
// nanoseconds and the offset stay.
TEST(DroveTime, ReadsAndWritesRFC3339KeepingTheOffset) {
  struct Case {
    std::string text, want;  // want: written back
  } cases[] = {
      {"2016-06-07T21:07:31.290032978Z", "2016-06-07T21:07:31.290032978Z"},
      {"2016-06-07T21:07:31.500000000Z", "2016-06-07T21:07:31.5Z"},
      {"2016-06-07T23:07:31+02:00", "2016-06-07T23:07:31+02:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t;
    base::Error err = json::Unmarshal("\"" + c.text + "\"", &t);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    auto out = json::Marshal(t);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "\"" + c.want + "\"") << c.text;
  }
  auto t = ParseTime("2016-06-07T23:07:31+02:00");
  ASSERT_TRUE(t.ok());
  // time() is the instant without the offset: 23:07:31 at +02:00 is 21:07:31 in UTC.
  EXPECT_EQ(base::FormatRFC3339(t->time()), "2016-06-07T21:07:31Z");
}

TEST(DroveTime, TextThatIsNoTimeFailsTheRecord) {
  TaskStatus s;
  // EXPECT_TRUE expects an error here: neither unreadable text nor a number is accepted as a time.
  EXPECT_TRUE(json::Unmarshal(R"({"Timestamp":"yesterday"})", &s));
  EXPECT_TRUE(json::Unmarshal(R"({"Timestamp":12})", &s));
  // null leaves the time as it was.
  EXPECT_FALSE(json::Unmarshal(R"({"Timestamp":null,"State":"new"})", &s));
  // The same record went through both failed reads, so a zero time here also shows that they left
  // nothing behind.
  EXPECT_TRUE(s.Timestamp.IsZero());
  EXPECT_EQ(s.State, "new");
}

}  // namespace
}  // namespace engine::api::types::drove
