// Two folders converge through the agent program run by a real sshd on
// loopback ("ssh -T root@worker <agent> synchronizer").
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "syncengine/handler.h"
#include "syncengine/manager.h"
#include "syncengine/process.h"
#include "syncengine/version.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace syncengine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SSHSyncTest, FoldersConvergeOverSSHToTheWorker) {
  auto worker = testing::sshworker::SSHWorker::Start({});
  ASSERT_TRUE(worker.ok()) << worker.error().Message();
  // The agent's install path is a setting; on this worker it is the build's.
  ::setenv("QVSYNC_AGENT_PATH", QVSYNC_AGENT_BINARY, 1);
  auto* w = worker->get();
  // The URL is ignored: whatever host it names, the agent runs on the worker. The handler holds a
  // plain pointer to the worker, so it is unregistered at the end of the test, while the worker
  // still exists.
  RegisterProtocolHandler(Protocol::SSH, std::make_shared<CommandHandler>([w](const URL& url) {
                            return w->SSHCommand({"-T"}, {AgentCommand(AgentPath())});
                          }));

  testing::support::TempDir dir("syncengine_ssh");
  // The test reads beta directly as well as syncing to it over ssh, so both must reach the same
  // folder under this path.
  std::string alpha = dir.Path("alpha"), beta = dir.Path("worker/var/lib/qvsync/session");
  fs::create_directories(alpha + "/src");
  std::ofstream(alpha + "/src/main.c") << "int main() { return 0; }\n";
  auto m = Manager::New(Logger(), dir.Path("data"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  Configuration cfg;
  cfg.beta = {.default_file_mode = 0666, .default_directory_mode = 0777};
  auto id = (*m)->Create(base::Background(), {.alpha = *ParseURL(alpha), .beta = *ParseURL("root@lease-7:22:" + beta),
                                              .configuration = cfg, .labels = {{"remote", "lease-7"}}});
  ASSERT_TRUE(id.ok()) << id.error().Message() << "\n" << w->Log();
  // One 60 s limit covers both flushes together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  ASSERT_FALSE((*m)->Flush(ctx, Selection::ForLabels("remote=lease-7")));
  EXPECT_EQ(Read(beta + "/src/main.c"), "int main() { return 0; }\n");
  struct stat st;
  ASSERT_EQ(::stat((beta + "/src/main.c").c_str(), &st), 0);
  // The file was made on alpha with whatever mode the process gives; 0666 on beta shows that
  // beta's configured default was applied.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // One flush has to carry changes in opposite directions: a new file from beta to alpha and a
  // deletion from alpha to beta.
  std::ofstream(beta + "/src/made-in-container.o") << "object";
  fs::remove(alpha + "/src/main.c");
  ASSERT_FALSE((*m)->Flush(ctx, Selection::ByIDs({*id})));
  EXPECT_EQ(Read(alpha + "/src/made-in-container.o"), "object");
  EXPECT_FALSE(fs::exists(beta + "/src/main.c"));
  cancel();
  (*m)->Shutdown();
  RegisterProtocolHandler(Protocol::SSH, nullptr);
}

}  // namespace
}  // namespace syncengine
