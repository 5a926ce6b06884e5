/*
 * Runs container creates through the bind sync handler with a sync client held in memory and a
 * recording handler in place of the engine. The folders are real ones in a temporary directory, so
 * links, modes and missing paths behave as on disk. The tests look at three places: the sessions
 * the client holds, the body that reached the next handler, and the answer to the caller.
 */
#include "agent/pkg/velkor/bindsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/velkor/support_test.h"
#include "syncengine/url.h"
#include "testing/support/tempdir.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sync client whose sessions live in memory; creates take a while, so
// concurrent creates overlap.
class FakeSyncClient : public SyncClient {
 public:
  base::Result<std::string> CreateSync(const base::Context&, const std::string& local, const std::string& remote_url,
                                       const std::map<std::string, std::string>& labels) override {
    // Sleeps before taking the lock, so other calls can list or create meanwhile; a missing guard
    // against double creation would then show as a second session.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu_);
    filesync::SessionState s;
    // Ids count up from sync_1. They stay unique because sessions are never removed and the size
    // is read under the same lock as the push.
    s.identifier = "sync_" + std::to_string(sessions_.size() + 1);
    s.alpha = *syncengine::ParseURL(local);
    s.beta = *syncengine::ParseURL(remote_url);
    s.labels = syncengine::Labels(labels.begin(), labels.end());
    sessions_.push_back(s);
    return s.identifier;
  }
  // Succeeds until FailFlushes has stored an error, which every later flush then returns.
  base::Error FlushSyncs(const base::Context&, const filesync::Selection& sel) override {
    std::lock_guard lk(mu_);
    flushed_.push_back(sel.specifications);
    return flush_error_;
  }
  // Ignores the selection and returns every session, which is enough here because all tests use
  // the one worker id lease-1.
  base::Result<std::vector<filesync::SessionState>> ListSyncs(const base::Context&, const filesync::Selection&) override {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  base::Error PauseSyncs(const base::Context&, const filesync::Selection&) override { return base::Error(); }
  base::Error ResumeSyncs(const base::Context&, const filesync::Selection&) override { return base::Error(); }
  void RegisterRemoteClient(const std::string&, rvsdk::ssh::ClientPtr) override {}
  void UnregisterRemoteClient(const std::string&) override {}

  std::vector<filesync::SessionState> sessions() {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  void FailFlushes(base::Error e) {
    std::lock_guard lk(mu_);
    flush_error_ = std::move(e);
  }

 private:
  std::mutex mu_;  // guards everything below
  std::vector<filesync::SessionState> sessions_;
  std::vector<std::vector<std::string>> flushed_;
  base::Error flush_error_;
};

class BindSyncTest : public ::testing::Test {
 protected:
  // The folder outside is a sibling of the allowed one, so a link can lead to a real place that
  // the allow list does not cover.
  void SetUp() override {
    allowed_ = dir_.Path("allowed");
    fs::create_directories(allowed_ + "/app");
    fs::create_directories(dir_.Path("outside/secret"));
    handler_ = MutagenMiddleware(client_, {allowed_}, "lease-1", logs::Slog())(next_.Handler());
  }
  // The bind is put into the JSON without escaping, so it must not contain quotes or backslashes.
  testkit::Served Create(const std::string& bind) {
    return testkit::ServeOne(handler_, "POST", "/containers/create",
                             R"({"Image":"alpine","HostConfig":{"Binds":[")" + bind + R"("]}})");
  }

  testing::support::TempDir dir_{"bindsync"};
  std::string allowed_;
  std::shared_ptr<FakeSyncClient> client_ = std::make_shared<FakeSyncClient>();
  testkit::RecordingNext next_{201, R"({"Id":"c1","Warnings":[]})"};
  HandlerPtr handler_;
};

// The text of both sources lies inside the allow list, so only the check of the resolved path can
// refuse them. The second source does not exist yet, which makes ResolveReal follow the link and
// append the missing part.
TEST_F(BindSyncTest, LinkInsideTheAllowListThatLeadsOutsideIsRefused) {
  fs::create_directory_symlink(dir_.Path("outside/secret"), allowed_ + "/link");
  struct Case {
    std::string name, source;
  } cases[] = {
      {"the link itself", allowed_ + "/link"},
      {"a folder below the link", allowed_ + "/link/sub"},
  };
  for (const auto& c : cases) {
    auto served = Create(c.source + ":/data");
    EXPECT_EQ(served.status, 400) << c.name << ": " << served.body;
    EXPECT_NE(served.body.find("Invalid bind mount config: "), std::string::npos) << c.name;
    EXPECT_NE(served.body.find("forbidden by the allow list"), std::string::npos) << c.name << ": " << served.body;
  }
  // The refusal has to come before any effect: no session, no request to the engine, and no folder
  // made behind the link.
  EXPECT_TRUE(client_->sessions().empty());
  EXPECT_TRUE(next_.reached().empty());
  EXPECT_FALSE(fs::exists(dir_.Path("outside/secret/sub")));
}

TEST_F(BindSyncTest, MissingFolderIsCreated0755AndSynced) {
  ::umask(022);
  auto served = Create(allowed_ + "/new/deeper:/data");
  ASSERT_EQ(served.status, 201) << served.body;
  struct stat st;
  ASSERT_EQ(::stat((allowed_ + "/new/deeper").c_str(), &st), 0);
  // The umask set above clears only the write bits of group and others, which 0755 does not have,
  // so the mode arrives whole.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(client_->sessions().size(), 1u);
  // The session gets the resolved path, so this equality needs a temporary directory whose own
  // path has no links.
  EXPECT_EQ(client_->sessions()[0].alpha.path, allowed_ + "/new/deeper");
}

TEST_F(BindSyncTest, FailedFlushFailsTheCreateNamingTheSource) {
  client_->FailFlushes(base::New("session sync_1 is paused"));
  auto served = Create(allowed_ + "/app:/app");
  // The handler returns an error here, not an answer of its own, and the chain turns that into
  // 500; a refused source would give 400.
  EXPECT_EQ(served.status, 500);
  EXPECT_NE(served.body.find(allowed_ + "/app"), std::string::npos) << served.body;
  EXPECT_NE(served.body.find("session sync_1 is paused"), std::string::npos) << served.body;
  // The container must not be created when its files may be missing on the worker.
  EXPECT_TRUE(next_.reached().empty());
}

// The large number is 2^60 + 1, which a double would round to a value ending in 976, so decoding
// and encoding the body again would show. The socket bind and the volume sit next to synced
// entries to prove that neighbours stay untouched.
TEST_F(BindSyncTest, TheCreateIsEditedInPlace) {
  // Members the records do not know, numbers beyond 2^53 and the spacing
  // reach the engine as sent; only the synced sources change.
  std::string sent = R"({"Image":"alpine", "Big":1152921504606846977,"Unknown":{"x":[1,2]},"HostConfig":{)"
                     R"("Binds":["/var/run/velkor.sock:/var/run/velkor.sock", ")" + allowed_ + R"(/app:/app:ro"],)"
                     R"("Mounts":[{"Type":"volume","Source":"v","Target":"/v"},{"Type":"bind","Source":")" + allowed_ +
                     R"(/app","Target":"/m","Extra":{"y":1}}],"NewHostMember":true}})";
  auto served = testkit::ServeOne(handler_, "POST", "/containers/create", sent);
  ASSERT_EQ(served.status, 201) << served.body;
  // The bind and the mount name the same folder, so the second one has to find the session the
  // first one made.
  ASSERT_EQ(client_->sessions().size(), 1u);
  std::string remote = client_->sessions()[0].beta.path;
  std::string want = R"({"Image":"alpine", "Big":1152921504606846977,"Unknown":{"x":[1,2]},"HostConfig":{)"
                     R"("Binds":["/var/run/velkor.sock:/var/run/velkor.sock", ")" + remote + R"(:/app:ro"],)"
                     R"("Mounts":[{"Type":"volume","Source":"v","Target":"/v"},{"Type":"bind","Source":")" + remote +
                     R"(","Target":"/m","Extra":{"y":1}}],"NewHostMember":true}})";
  ASSERT_EQ(next_.reached().size(), 1u);
  EXPECT_EQ(next_.reached()[0].body, want);
  // The worker path differs in length from the local one, so the header must follow the new body.
  EXPECT_EQ(next_.reached()[0].header.Get("Content-Length"), std::to_string(want.size()));

  // Nothing to sync: the body as sent, byte for byte.
  std::string volumes = R"({"Image":"alpine","Big":1152921504606846977,"HostConfig":{"Binds":["data:/data"],"X":1}})";
  served = testkit::ServeOne(handler_, "POST", "/containers/create", volumes);
  ASSERT_EQ(served.status, 201) << served.body;
  ASSERT_EQ(next_.reached().size(), 2u);
  EXPECT_EQ(next_.reached()[1].body, volumes);

  // A warning joins the engine's answer, whose other members stay.
  std::ofstream(allowed_ + "/app/file") << "x";
  // The null list must become an array at the same position, with the large number and the final
  // newline kept.
  testkit::RecordingNext engine(201, "{\"Id\":\"c2\",\"Warnings\":null,\"Big\":1152921504606846977}\n");
  // A second handler on the same client: the file lies below the app folder, so the session from
  // the first create covers it.
  auto h = MutagenMiddleware(client_, {allowed_}, "lease-1", logs::Slog())(engine.Handler());
  served = testkit::ServeOne(h, "POST", "/containers/create",
                             R"({"HostConfig":{"Binds":[")" + allowed_ + R"(/app/file:/f"]}})");
  ASSERT_EQ(served.status, 201) << served.body;
  EXPECT_EQ(served.body.rfind(R"({"Id":"c2","Warnings":["Bind mounting of local files)", 0), 0u) << served.body;
  EXPECT_NE(served.body.find(R"(will not propagate into the container."],"Big":1152921504606846977})" "\n"),
            std::string::npos)
      << served.body;
}

TEST_F(BindSyncTest, ConcurrentCreatesOfOneSourceShareOneSession) {
  std::vector<std::thread> creates;
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<int> status(4);
  for (int i = 0; i < 4; ++i) creates.emplace_back([&, i] { status[i] = Create(allowed_ + "/app:/app").status; });
  for (auto& t : creates) t.join();
  for (int s : status) EXPECT_EQ(s, 201);
  // All four may have read an empty list at the start; one session means the later ones shared the
  // running create or found its result.
  ASSERT_EQ(client_->sessions().size(), 1u);
  // Two binds of one folder in one create share it too.
  auto served = testkit::ServeOne(handler_, "POST", "/containers/create",
                                  R"({"HostConfig":{"Binds":[")" + allowed_ + "/app:/a\",\"" + allowed_ + R"(/app:/b"]}})");
  // The session exists by now, so both binds find it in the list read at the start of the request.
  EXPECT_EQ(served.status, 201);
  EXPECT_EQ(client_->sessions().size(), 1u);
}

TEST_F(BindSyncTest, SourcesTheWorkerHasOrTheOwnerAllowsPassUnchanged) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"engine socket", R"({"HostConfig":{"Binds":["/var/run/velkor.sock:/var/run/velkor.sock"]}})"},
      {"device", R"({"HostConfig":{"Binds":["/dev/fuse:/dev/fuse"]}})"},
      {"allowed by label", R"({"Labels":{"com.quorvane.allow-filesystem-access":"true"},"HostConfig":{"Binds":["/opt/data:/data"]}})"},
  };
  for (const auto& c : cases) {
    auto served = testkit::ServeOne(handler_, "POST", "/containers/create", c.body);
    EXPECT_EQ(served.status, 201) << c.name << ": " << served.body;
  }
  // A sync of any of the three sources would have left a session here.
  EXPECT_TRUE(client_->sessions().empty());
  // The same source as in the label case but without the label, so the label alone makes the
  // difference.
  auto refused = Create("/opt/data:/data");
  EXPECT_EQ(refused.status, 400);
  // The message sits inside a JSON body, so its quotes arrive with a backslash before them.
  EXPECT_NE(refused.body.find("mount source \\\"/opt/data\\\" is forbidden by the allow list"), std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace agent::velkor
