/*
 * Pins the JSON form of the plugin records and the order that sorting privileges gives. The JSON
 * tests decode a literal, check the fields or the error, and in two cases encode the result again
 * and compare it byte for byte, so key order and the choice between null, empty and left out all
 * count. One test encodes a default Plugin to show the keys that remain. No state passes from one
 * test to the next.
 */
#include "engine/api/types/plugin.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::api::types {
namespace {

namespace json = base::json;

// The wanted values stand in the order capability, prefix, version. The version starts after the
// first slash and the prefix ends at the last dot before it: "a.b.c/1/2" gives prefix "a.b",
// capability "c" and version "1/2". Writing puts in both separators even when a part is empty, so
// "cap" comes back as ".cap/".
TEST(PluginInterfaceType, ReadsPrefixCapabilityAndVersionAndWritesThemBack) {
  struct Case {
    std::string json;
    PluginInterfaceType want;
    std::string written;
  } cases[] = {
      {R"("p.cap/1.0")", {"cap", "p", "1.0"}, R"("p.cap/1.0")"},
      {R"("a.b.c/1/2")", {"c", "a.b", "1/2"}, R"("a.b.c/1/2")"},
      {R"("cap/1.0")", {"cap", "", "1.0"}, R"(".cap/1.0")"},
      {R"("cap")", {"cap", "", ""}, R"(".cap/")"},
      {R"("velkor.volumedriver/1.0")", {"volumedriver", "velkor", "1.0"}, R"("velkor.volumedriver/1.0")"},
  };
  for (const auto& c : cases) {
    PluginInterfaceType t;
    base::Error err = json::Unmarshal(c.json, &t);
    ASSERT_FALSE(err) << c.json << ": " << err.Message();
    EXPECT_EQ(t, c.want) << c.json;
    auto out = json::Marshal(t);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.written) << c.json;
  }
}

// The bad element sits in a list inside a record, yet the message is the element's own, with no
// field name added. It quotes the raw JSON with inner quotes escaped.
TEST(PluginInterfaceType, AnythingButAStringFailsTheWholeRecord) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"Socket":"s","Types":[12]})", R"("12" is not a plugin interface type)"},
      {R"({"Socket":"s","Types":[{"a":1}]})", R"("{\"a\":1}" is not a plugin interface type)"},
  };
  for (const auto& c : cases) {
    PluginConfigInterface i;
    base::Error err = json::Unmarshal(c.json, &i);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
}

// In the third case A is already first and keeps {"2","1"}, while C and B change places and have
// their values sorted to {"w","z"} and {"j","k"}. A list already in order therefore keeps its
// values unsorted too.
TEST(PluginPrivileges, SortByNameSortingTheValuesOfThoseThatMove) {
  struct Case {
    std::string name;
    PluginPrivileges in, want;
  } cases[] = {
      {"two out of order",
       {{"B", "", {"y", "x"}}, {"A", "", {"q", "p"}}},
       {{"A", "", {"p", "q"}}, {"B", "", {"x", "y"}}}},
      {"already in order",
       {{"A", "", {"q", "p"}}, {"B", "", {"y", "x"}}},
       {{"A", "", {"q", "p"}}, {"B", "", {"y", "x"}}}},
      {"one that stays put keeps its order",
       {{"A", "", {"2", "1"}}, {"C", "", {"z", "w"}}, {"B", "", {"k", "j"}}},
       {{"A", "", {"2", "1"}}, {"B", "", {"j", "k"}}, {"C", "", {"w", "z"}}}},
      {"empty", {}, {}},
  };
  // Taken by value because the sort works in place on c.in.
  for (auto c : cases) {
    SortPluginPrivileges(c.in);
    EXPECT_EQ(c.in, c.want) << c.name;
  }
}

TEST(Plugin, ReadsTheEnginesInspectAnswerAndWritesItBack) {
  // The engine's form, keys in its order.
  const std::string text =
      R"({"Config":{"Args":{"Description":"","Name":"","Settable":null,"Value":null},"Description":"A test plugin",)"
      R"("Documentation":"https://example.org","Entrypoint":["/bin/plugin"],)"
      R"("Env":[{"Description":"debug","Name":"DEBUG","Settable":["value"],"Value":"0"}],)"
      R"("Interface":{"Socket":"p.sock","Types":["velkor.volumedriver/1.0"]},"IpcHost":false,)"
      R"("Linux":{"AllowAllDevices":false,"Capabilities":["CAP_SYS_ADMIN"],"Devices":null},)"
      R"("Mounts":[{"Description":"","Destination":"/mnt","Name":"data","Options":["rbind"],"Settable":null,"Source":null,"Type":"bind"}],)"
      R"("Network":{"Type":"host"},"PidHost":false,"PropagatedMount":"/data","User":{"GID":10},"WorkDir":"",)"
      R"("rootfs":{"diff_ids":["sha256:abc"],"type":"layers"}},)"
      R"("Enabled":true,"Id":"5724e2c8652da337ab2eedd19fc6fc0ec908e4bd907c7421bf6a8dfc70c4c078","Name":"example/vol:latest",)"
      R"("PluginReference":"velkor.io/example/vol:latest",)"
      R"("Settings":{"Args":null,"Devices":[{"Description":"","Name":"fuse","Path":"/dev/fuse","Settable":null}],"Env":["DEBUG=0"],"Mounts":null}})";
  Plugin p;
  base::Error err = json::Unmarshal(text, &p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Config.Interface.Types.at(0).Capability, "volumedriver");
  EXPECT_EQ(p.Config.Env.at(0).Value, "0");
  // A null Source must read as absent, not as an empty text, or the last comparison would not find
  // null again.
  EXPECT_FALSE(p.Config.Mounts.at(0).Source.has_value());
  EXPECT_EQ(p.Config.User.GID, 10u);
  EXPECT_EQ(p.Config.Rootfs->DiffIds.at(0), "sha256:abc");
  EXPECT_EQ(p.Settings.Devices.at(0).Path, "/dev/fuse");
  auto out = json::Marshal(p);
  ASSERT_TRUE(out.ok());
  // Fails if a key of the text has no field, moves, or changes between null and empty.
  EXPECT_EQ(*out, text);
}

// Against the full answer above, Id, PluginReference, User and rootfs are gone. Other empty texts
// stay as "" and empty lists as null.
TEST(Plugin, EmptyFieldsMarkedSoAreLeftOut) {
  auto out = json::Marshal(Plugin{});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      *out,
      R"({"Config":{"Args":{"Description":"","Name":"","Settable":null,"Value":null},"Description":"",)"
      R"("Documentation":"","Entrypoint":null,"Env":null,"Interface":{"Socket":"","Types":null},"IpcHost":false,)"
      R"("Linux":{"AllowAllDevices":false,"Capabilities":null,"Devices":null},"Mounts":null,"Network":{"Type":""},)"
      R"("PidHost":false,"PropagatedMount":"","WorkDir":""},"Enabled":false,"Name":"",)"
      R"("Settings":{"Args":null,"Devices":null,"Env":null,"Mounts":null}})");
}

// The bad UID does not end the reading: the error is reported, but GID, which comes after it, is
// still stored as 5.
TEST(PluginConfigUser, IdsOutOfRangeAreReportedAsForAnyField) {
  PluginConfig c;
  base::Error err = json::Unmarshal(R"({"User":{"UID":-1,"GID":5}})", &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(c.User.GID, 5u);
}

}  // namespace
}  // namespace engine::api::types
