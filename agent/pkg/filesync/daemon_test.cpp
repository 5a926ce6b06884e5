#include "agent/pkg/filesync/daemon.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/filesync/client.h"
#include "base/task.h"
#include "testing/support/tempdir.h"

namespace agent::filesync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A daemon running on a task of its own until Stop.
class RunningDaemon {
 public:
  // serving: sent to once d serves.
  RunningDaemon(std::unique_ptr<Daemon> d, base::Chan<bool> serving) : d_(std::move(d)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    task_ = base::Go([this, ctx = ctx] { result_ = d_->Run(ctx); });
    // The start takes seconds under a sanitizer, longer than the client's
    // retries: clients come once it serves.
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
    bool up = false;
    base::Select(base::OnRecv(serving, [&](auto) { up = true; }), base::OnRecv(task_.Done(), [](auto) {}),
                 base::OnDone(wctx));
    EXPECT_TRUE(up) << "the daemon did not serve: " << (result_ ? result_.Message() : "within a minute");
  }
  ~RunningDaemon() { Stop(); }
  base::Error Stop() {
    cancel_();
    task_.Wait();
    return result_;
  }
  std::string Endpoint() const { return d_->Endpoint(); }

 private:
  std::unique_ptr<Daemon> d_;
  base::CancelFunc cancel_;
  base::Task task_;
  base::Error result_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultStateDir(dir_.Path("state/qvsync/")); }
  std::unique_ptr<RunningDaemon> Start() {
    auto serving = base::MakeChan<bool>(1);
    auto d = NewDaemon({WithLogsWriter(syncengine::StderrWriter()), WithServing([serving] { serving.TrySend(true); })});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::make_unique<RunningDaemon>(std::move(*d), serving) : nullptr;
  }
  testing::support::TempDir dir_{"filesync_daemon"};
};

TEST_F(DaemonTest, DefaultStateDirIsTheRecordedFolderCleaned) {
  EXPECT_EQ(getDefaultStateDir(), dir_.Path("state/qvsync"));
  EXPECT_EQ(std::string(::getenv("QVSYNC_DATA_DIRECTORY")), dir_.Path("state/qvsync/"));
}

TEST_F(DaemonTest, RestartsWithItsSessionsAndAStoppedDaemonFailsFastAndClearly) {
  fs::create_directories(dir_.Path("alpha"));
  std::ofstream(dir_.Path("alpha/a.txt")) << "a";
  auto d = Start();
  auto client = NewClient({WithDaemonEndpoint(d->Endpoint())});
  auto id = client->CreateSync(base::Background(), dir_.Path("alpha"), dir_.Path("beta"), SyncLabels("lease-1"));
  ASSERT_TRUE(id) << id.error().Message();
  base::Error flushed = client->FlushSyncs(base::Background(), ByIDs({*id}));
  ASSERT_FALSE(flushed) << flushed.Message();
  EXPECT_FALSE(d->Stop());
  struct stat st;
  EXPECT_NE(::stat(d->Endpoint().c_str(), &st), 0) << "socket left behind";

  auto failed = client->ListSyncs(base::Background(), All());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("connect with retries: dial daemon at " + d->Endpoint() + ": connect: ", 0), 0u)
      << failed.error().Message();
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  failed = client->ListSyncs(ended, All());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connect with retries: context canceled");

  // The second run finds its records and the socket place again.
  auto again = Start();
  auto listed = client->ListSyncs(base::Background(), ForRemote("lease-1"));
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].identifier, *id);
  EXPECT_EQ((*listed)[0].alpha.path, dir_.Path("alpha"));
  std::ofstream(dir_.Path("alpha/b.txt")) << "b";
  ASSERT_FALSE(client->FlushSyncs(base::Background(), ForRemote("lease-1")));
  EXPECT_TRUE(fs::exists(dir_.Path("beta/b.txt")));
  EXPECT_TRUE(client->ListSyncs(base::Background(), ForRemote("lease-2"))->empty());

  // Daemon errors arrive as their message alone, behind the client's context.
  auto bad = client->PauseSyncs(base::Background(), ByIDs({"sync_unknown"}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message().rfind("pause synchornization sessions: ", 0), 0u) << bad.Message();
  ASSERT_FALSE(client->TerminateSyncs(base::Background(), ByIDs({*id})));
  EXPECT_TRUE(client->ListSyncs(base::Background(), All())->empty());
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

// Threads of the RPC library's timers, which run while any RPC object
// exists. (Names, as the library sets them: a thread takes its creator's
// name, so tasks started from a server's handlers carry the server's.)
int RPCTimerThreads() {
  int n = 0;
  for (const auto& name : ThreadNames()) n += name == "grpc_global_tim" || name == "timer_manager";
  return n;
}

// A daemon nobody calls runs no RPC server, whose threads (and the RPC
// library's timers) would wake the idle agent several times a second: it
// builds one for a client and shuts it down once it has been idle a while;
// the next client gets a working server again, with the same sessions.
TEST_F(DaemonTest, RunsItsRPCServerOnlyWhileItIsCalled) {
  auto gone = [] {
    for (int i = 0; i < 100; ++i) {
      if (RPCTimerThreads() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(gone()) << "the RPC library still runs from an earlier test";
  auto serving = base::MakeChan<bool>(1);
  auto made = NewDaemon({WithLogsWriter(syncengine::StderrWriter()), WithRPCIdleLimit(300ms),
                         WithServing([serving] { serving.TrySend(true); })});
  ASSERT_TRUE(made) << made.error().Message();
  RunningDaemon d(std::move(*made), serving);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(RPCTimerThreads(), 0) << "the idle daemon runs an RPC server";

  fs::create_directories(dir_.Path("alpha"));
  auto client = NewClient({WithDaemonEndpoint(d.Endpoint())});
  auto id = client->CreateSync(base::Background(), dir_.Path("alpha"), dir_.Path("beta"), SyncLabels("lease-1"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(RPCTimerThreads(), 0);
  EXPECT_TRUE(gone()) << "the RPC server outlived its calls";

  auto listed = client->ListSyncs(base::Background(), All());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].identifier, *id);
  EXPECT_FALSE(d.Stop());
}

TEST_F(DaemonTest, SocketIsOnlyForItsOwner) {
  auto d = Start();
  auto client = NewClient({WithDaemonEndpoint(d->Endpoint())});
  ASSERT_TRUE(client->ListSyncs(base::Background(), All()));
  struct stat st;
  ASSERT_EQ(::stat(d->Endpoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Path("state/qvsync").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DaemonLogLevel, AgentLevelsMapToTheEngineLevels) {
  struct Case {
    int agent;
    syncengine::Level engine;
  } cases[] = {{0, syncengine::Level::Info},   {4, syncengine::Level::Warn},  {8, syncengine::Level::Error},
               {-8, syncengine::Level::Trace}, {-4, syncengine::Level::Debug}, {2, syncengine::Level::Info}};
  for (const auto& c : cases) {
    daemonConfig cfg;
    cfg.logLevel = syncengine::Level::Info;
    WithLogLevel(logs::LevelVar(static_cast<logs::Level>(c.agent)))(cfg);
    EXPECT_EQ(cfg.logLevel, c.engine) << c.agent;
  }
}

// A writer that keeps what it was given.
class Lines : public base::Writer {
 public:
  base::Result<size_t> Write(const char* p, size_t n) override {
    std::lock_guard lk(mu_);
    text_.append(p, n);
    return n;
  }
  using base::Writer::Write;
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

TEST(Housekeeping, RemovesOnlyCachesOfNoSession) {
  testing::support::TempDir dir("filesync_hk");
  fs::create_directories(dir.Path("sessions"));
  fs::create_directories(dir.Path("caches"));
  std::ofstream(dir.Path("sessions/abc"));
  for (auto name : {"abc_alpha", "abc_beta", "abd_beta"}) std::ofstream(dir.Path(std::string("caches/") + name));
  auto lines = std::make_shared<Lines>();
  housekeepCaches(syncengine::Logger(syncengine::Level::Info, lines), dir.Path(""));
  EXPECT_TRUE(fs::exists(dir.Path("caches/abc_alpha")));
  EXPECT_TRUE(fs::exists(dir.Path("caches/abc_beta")));
  EXPECT_FALSE(fs::exists(dir.Path("caches/abd_beta")));
  EXPECT_NE(lines->text().find("[I] Removing cache file " + dir.Path("caches/abd_beta")), std::string::npos)
      << lines->text();

  fs::remove_all(dir.Path("caches"));
  auto warned = std::make_shared<Lines>();
  housekeepCaches(syncengine::Logger(syncengine::Level::Info, warned), dir.Path(""));
  EXPECT_NE(warned->text().find("[W] Failed to list the contents of the caches directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.Path("sessions/abc")));
}

}  // namespace
}  // namespace agent::filesync
