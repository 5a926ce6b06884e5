/*
 * Runs the context functions against a real store and CLI configuration in a temporary folder, and
 * checks both the files left behind and the log records. The fixture points the CLI configuration
 * and the logger at its own folder and recorder, so each test seeds contexts, calls one public
 * function and reads the outcome back. Failures are provoked by broken JSON or by a file placed
 * where a folder must go.
 */
#include "desktop/pkg/velkorclient/runtimes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/velkorclient/context.h"
#include "base/crypto.h"
#include "engine/cli/config/config.h"
#include "engine/cli/context/store/any_codec.h"
#include "testing/support/tempdir.h"

namespace desktop::velkorclient {
namespace {

namespace fs = std::filesystem;
namespace store = engine::cli::context::store;
namespace logs = agent::logs;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a context with the one "velkor" endpoint that asRuntimes looks for; the name doubles as
// the description.
store::Metadata Engine(const std::string& name, const std::string& host) {
  return {.Name = name,
          .Metadata = store::Any::Of(store::VelkorContext{.Description = name}),
          .Endpoints = {{"velkor", store::Any::Of(store::EndpointMetaBase{.Host = host})}}};
}

class ContextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code under test finds its configuration and store through the global config folder and
    // logs through the global logger, so both are redirected before each test.
    engine::cli::config::SetDir(dir_.path());
    logs::SetLogger(logs::Slog(rec_));
  }
  void Add(const store::Metadata& m) { ASSERT_FALSE(store_.CreateOrUpdate(m)); }
  void SetCurrent(const std::string& name) {
    // The extra "psFormat" key lets a test see whether a save keeps settings the switch does not
    // touch.
    dir_.Write("config.json", "{\n\t\"currentContext\": \"" + name + "\",\n\t\"psFormat\": \"table\"\n}");
  }
  std::string Current() {
    auto [cfg, err] = engine::cli::config::Load(dir_.path());
    EXPECT_FALSE(err);
    return cfg->CurrentContext;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto list = store_.List();
    EXPECT_TRUE(list.ok());
    for (const auto& m : *list) out.push_back(m.Name);
    return out;
  }
  // Copies the records into the fixture so that the returned pointer outlives the call; the next
  // FindRecord replaces that copy and invalidates earlier pointers.
  const logs::Record* FindRecord(const std::string& msg) {
    records_ = rec_->Records();
    for (const auto& r : records_) {
      if (r.message == msg) return &r;
    }
    return nullptr;
  }

  // Declared before the store because members are initialised in order and the store's path comes
  // from this folder.
  testing::support::TempDir dir_{"desktop_velkorclient_test"};
  store::ContextStore store_ = store::New(dir_.Path("contexts"), store::DefaultContextStoreConfig());
  std::shared_ptr<logs::RecordingHandler> rec_ = std::make_shared<logs::RecordingHandler>();
  std::vector<logs::Record> records_;
};

// Covers the bare prefix, a letter, sign or blank among the digits, a prefix that is not at the
// start, other letter case, and names too short to match.
TEST(LegacyContext, OnlyQxcFollowedByDigits) {
  struct Case {
    const char* name;
    bool legacy;
  } cases[] = {{"qxc", true},      {"qxc0", true},  {"qxc12345", true}, {"qxc1a", false}, {"qxc-1", false},
               {"aqxc1", false},   {"QXC1", false}, {"Qxc", false},     {"qxd", false},   {"qx", false},
               {"qxc 1", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isLegacyContext(c.name), c.legacy) << c.name;
}

TEST_F(ContextsTest, CreatesQxdMovesTheLegacyCurrentContextAndRemovesLegacyOnes) {
  Add(Engine("qxc", "tcp://127.0.0.1:1"));
  Add(Engine("qxc7", "tcp://127.0.0.1:2"));
  // Differs from a legacy name only by its last letter, so it must survive the clean-up.
  Add(Engine("qxc7x", "tcp://127.0.0.1:3"));
  Add(Engine("colima", "unix:///home/u/.colima/velkor.sock"));
  SetCurrent("qxc");

  CreateQXDContext("tcp://127.0.0.1:41234");

  // The store keeps each context in a folder named by the SHA-256 of its name, so the exact file
  // can be read without going through the store.
  EXPECT_EQ(Slurp(dir_.Path("contexts/meta/" + base::SHA256Hex("qxd") + "/meta.json")),
            R"({"Name":"qxd","Metadata":{"Description":"Quorvane Desktop"},)"
            R"("Endpoints":{"velkor":{"Host":"tcp://127.0.0.1:41234","SkipTLSVerify":false}}})");
  EXPECT_EQ(Current(), "qxd");
  // The rest of the CLI's file is kept.
  EXPECT_NE(Slurp(dir_.Path("config.json")).find("\"psFormat\": \"table\""), std::string::npos);
  // Both "qxc" and "qxc7" are gone, while the near miss and the user's own engine stay.
  EXPECT_EQ(Names(), (std::vector<std::string>{"colima", "qxc7x", "qxd"}));
  const auto* switched = FindRecord("Switched velkor CLI context");
  ASSERT_NE(switched, nullptr);
  EXPECT_EQ(logs::Find(*switched, "from")->Text(), "qxc");
  EXPECT_EQ(logs::Find(*switched, "to")->Text(), "qxd");
}

TEST_F(ContextsTest, CurrentContextThatIsNotLegacyStays) {
  // "Qxc1" shows that the prefix match is case-sensitive, and the empty name that an unset current
  // context is not replaced by "qxd".
  for (const char* current : {"colima", "qxd", "Qxc1", ""}) {
    SetCurrent(current);
    CreateQXDContext("tcp://127.0.0.1:1");
    EXPECT_EQ(Current(), current);
  }
  // Checked once after the loop, since the recorder gathers the records of all four rounds.
  EXPECT_EQ(FindRecord("Switched velkor CLI context"), nullptr);
}

TEST_F(ContextsTest, FailedCreationClearsALegacyCurrentContextAndStillRemovesLegacyOnes) {
  Add(Engine("qxc42", "tcp://127.0.0.1:1"));
  SetCurrent("qxc42");
  // The folder of "qxd" cannot be made: a file stands where it goes.
  dir_.Write("contexts/meta/" + base::SHA256Hex("qxd"), "in the way");

  CreateQXDContext("tcp://127.0.0.1:1");

  // An empty name, since "qxd" does not exist here and "qxc42" is about to be removed.
  EXPECT_EQ(Current(), "");
  EXPECT_EQ(Names(), std::vector<std::string>{});
  EXPECT_NE(FindRecord("Failed to create velkor context"), nullptr);
}

TEST_F(ContextsTest, UnreadableConfigStopsOnlyTheSwitch) {
  Add(Engine("qxc1", "tcp://127.0.0.1:1"));
  dir_.Write("config.json", "{not json");

  CreateQXDContext("tcp://127.0.0.1:1");

  // The creation before the failed switch and the removal after it both took effect.
  EXPECT_EQ(Names(), std::vector<std::string>{"qxd"});
  const auto* failed = FindRecord("Failed to check and update current velkor context");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, logs::Level::Error);
  EXPECT_TRUE(logs::Find(*failed, "err")->Text().starts_with("load current context: ")) << logs::Find(*failed, "err")->Text();
  // Loading failed before any save, so the broken file is left byte for byte.
  EXPECT_EQ(Slurp(dir_.Path("config.json")), "{not json");
}

TEST_F(ContextsTest, LocalRuntimesListTheRemainingEngines) {
  Add(Engine("qxd", "tcp://127.0.0.1:1"));
  Add(Engine("qxc3", "tcp://127.0.0.1:2"));
  Add(Engine("colima", "unix:///home/u/.colima/velkor.sock"));
  Add(Engine("remote", "tcp://10.0.0.5:2376"));
  // The bracket of the IPv6 host is never closed, so the URL does not parse and the context is
  // dropped.
  Add(Engine("bad-host", "tcp://[::1"));
  // Has no Endpoints entry, which drops it before any host is looked at.
  Add({.Name = "no-endpoint", .Metadata = store::Any::Of(store::VelkorContext{})});
  SetCurrent("remote");

  // Of six contexts two remain: "qxd" and "qxc3" are left out by name, the last two for want of a
  // usable endpoint.
  EXPECT_EQ(LocalRuntimes(), (std::vector<LocalRuntime>{
                                 {.Name = "colima", .Host = "unix:///home/u/.colima/velkor.sock"},
                                 {.Name = "remote", .Host = "tcp://10.0.0.5:2376", .IsCurrectContext = true},
                             }));
}

TEST_F(ContextsTest, LocalRuntimesFallBackToTheDefaultEngine) {
  const std::vector<LocalRuntime> fallback{{.Name = "default", .Host = "unix:///var/run/velkor.sock"}};
  // No context at all.
  EXPECT_EQ(LocalRuntimes(), fallback);
  // Only contexts that are not offered.
  Add(Engine("qxd", "tcp://127.0.0.1:1"));
  // Added straight to the store and never cleaned up here, so the listing itself must filter
  // legacy names.
  Add(Engine("qxc", "tcp://127.0.0.1:1"));
  EXPECT_EQ(LocalRuntimes(), fallback);
  // A store that cannot be read.
  dir_.Write("contexts/meta/" + base::SHA256Hex("broken") + "/meta.json", "{");
  // One damaged metadata file makes the whole listing fail, which takes the logged early return
  // rather than the empty-result path.
  EXPECT_EQ(LocalRuntimes(), fallback);
  EXPECT_NE(FindRecord("Error while reading velkor contexts"), nullptr);
}

TEST_F(ContextsTest, UnreadableConfigGivesRuntimesWithoutACurrentOne) {
  Add(Engine("colima", "unix:///tmp/velkor.sock"));
  dir_.Write("config.json", "[");
  // The engine is still offered, with its current mark left at the default.
  EXPECT_EQ(LocalRuntimes(), (std::vector<LocalRuntime>{{.Name = "colima", .Host = "unix:///tmp/velkor.sock"}}));
  const auto* warned = FindRecord("Failed to load velkor config");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->level, logs::Level::Warn);
}

}  // namespace
}  // namespace desktop::velkorclient
