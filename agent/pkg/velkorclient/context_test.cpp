/*
 * Runs the context calls against a real store in a temporary folder and checks both the files left
 * behind and the log lines. The fixture points the CLI configuration and the logger at its own
 * folder and recorder before each test, so a test sees only its own records. Results are compared
 * with exact file text, which also pins the order of the JSON keys.
 */
#include "agent/pkg/velkorclient/context.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "base/crypto.h"
#include "engine/cli/config/config.h"
#include "testing/support/tempdir.h"

namespace agent::velkorclient {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing record shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::cli::config::SetDir(dir_.path());
    logs::SetLogger(logs::Slog(rec_));
  }
  std::string MetaFile(const std::string& name) {
    // The store names a context's folder by the SHA-256 of its name in hex, so the name itself
    // never appears in the path.
    return dir_.Path("contexts/meta/" + base::SHA256Hex(name) + "/meta.json");
  }

  testing::support::TempDir dir_{"velkorclient_test"};
  std::shared_ptr<logs::RecordingHandler> rec_ = std::make_shared<logs::RecordingHandler>();
};

TEST_F(ContextTest, CreateWritesTheRecordUnderTheHashedFolderAndReplacesIt) {
  ASSERT_FALSE(CreateContext("qxd", "Quorvane Desktop", "tcp://127.0.0.1:1"));
  ASSERT_FALSE(CreateContext("qxd", "Quorvane Desktop", "tcp://127.0.0.1:2"));
  // Port 2 comes from the second call: the record was replaced as a whole, not merged or refused.
  EXPECT_EQ(Slurp(MetaFile("qxd")),
            R"({"Name":"qxd","Metadata":{"Description":"Quorvane Desktop"},)"
            R"("Endpoints":{"velkor":{"Host":"tcp://127.0.0.1:2","SkipTLSVerify":false}}})");
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "Created velkor context");
  EXPECT_EQ(logs::Find(records[1], "name")->Text(), "qxd");
}

TEST_F(ContextTest, CreateFailureIsLoggedAndReturned) {
  // A file where the store's folder must go.
  dir_.Write("contexts", "not a folder");
  auto err = CreateContext("qxd", "Quorvane Desktop", "tcp://127.0.0.1:1");
  ASSERT_TRUE(err);
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::Level::Warn);
  EXPECT_EQ(records[0].message, "Failed to create velkor context");
}

TEST_F(ContextTest, RemoveTakesTheContextAndAMissingOneIsNoFailure) {
  ASSERT_FALSE(CreateContext("qxd", "Quorvane Desktop", "tcp://127.0.0.1:1"));
  // Makes the context the current one before it is removed, to show that this neither blocks the
  // removal nor changes the file.
  dir_.Write("config.json", R"({"currentContext": "qxd"})");
  ASSERT_FALSE(RemoveContext("qxd"));
  // The parent is the hashed folder, so this checks that more than meta.json is gone.
  EXPECT_FALSE(fs::exists(fs::path(MetaFile("qxd")).parent_path()));
  ASSERT_FALSE(RemoveContext("never-there"));
  EXPECT_EQ(rec_->Messages(),
            (std::vector<std::string>{"Created velkor context", "Removed velkor context", "Removed velkor context"}));
  // The CLI's current context is not ours to change here.
  EXPECT_EQ(Slurp(dir_.Path("config.json")), R"({"currentContext": "qxd"})");
}

}  // namespace
}  // namespace agent::velkorclient
