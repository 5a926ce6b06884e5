// The bind-mount file sync through the chain, over a real sshd worker: the
// daemon, the client, the worker transport and the agent program on the
// worker, with the stand-in engine behind.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/pkg/filesync/client.h"
#include "agent/pkg/filesync/daemon.h"
#include "agent/pkg/velkor/bindsync.h"
#include "agent/pkg/velkor/support_test.h"
#include "base/cleanup.h"
#include "base/json/codec.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "engine/api/types/container/create.h"
#include "rvsdk/ssh/client.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/forward.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace agent::velkor {
namespace {

using namespace std::chrono_literals;
namespace es = ::testing::engineserver;
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BindSyncChainTest, CreateWithBindSyncsTheFolderToTheWorkerAndSendsTheWorkerPath) {
  testing::support::TempDir dir("bindsync_chain");
  // The worker runs on this machine: its session folders go to a folder of
  // the test's own, and its agent program is the build's.
  filesync::SetRemoteRootDir(dir.Path("worker/var/lib/velkor/qvsync"));
  ::setenv("QVSYNC_AGENT_PATH", QVSYNC_AGENT_BINARY, 1);

  auto key = rvsdk::ssh::GenerateEd25519Key();
  ASSERT_TRUE(key);
  auto signer = rvsdk::ssh::NewSignerFromKey(*key);
  ASSERT_TRUE(signer);
  auto worker = ::testing::sshworker::SSHWorker::Start({.authorized_key = signer->Public().AuthorizedKey()});
  ASSERT_TRUE(worker) << worker.error().Message();
  auto [hctx, hcancel] = base::WithTimeout(base::Background(), 60s);
  auto conn = base::net::DialTCP(hctx, (*worker)->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ssh = rvsdk::ssh::NewClientConn(hctx, *conn, (*worker)->Address(),
                                       {.user = "root", .signer = std::make_shared<rvsdk::ssh::Signer>(*signer)});
  hcancel();
  ASSERT_TRUE(ssh) << ssh.error().Message() << (*worker)->Log();

  filesync::SetDefaultStateDir(dir.Path("state/qvsync"));
  auto serving = base::MakeChan<bool>(1);
  auto daemon = filesync::NewDaemon({filesync::WithLogsWriter(syncengine::StderrWriter()),
                                     filesync::WithServing([serving] { (void)serving.TrySend(true); })});
  ASSERT_TRUE(daemon) << daemon.error().Message();
  auto [dctx, dcancel] = base::WithCancel(base::Background());
  auto running = base::Go([&, dctx = dctx] { EXPECT_FALSE((*daemon)->Run(dctx)); });
  // On every way out: the task uses the daemon.
  base::Cleanup stop([&] {
    dcancel();
    running.Wait();
  });
  {
    // Its start can outlast the client's retries on a loaded machine.
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), 60s);
    bool up = false;
    base::Select(base::OnRecv(serving, [&](auto) { up = true; }), base::OnRecv(running.Done(), [](auto) {}),
                 base::OnDone(wctx));
    ASSERT_TRUE(up) << "the file sync daemon did not serve";
  }
  auto client = filesync::NewClient({filesync::WithDaemonEndpoint((*daemon)->Endpoint())});
  client->RegisterRemoteClient("lease-1", *ssh);
  base::Cleanup unregister([&] { client->UnregisterRemoteClient("lease-1"); });

  std::string host = dir.Path("host");
  fs::create_directories(host + "/A");
  std::ofstream(host + "/A/main.py") << "print('hi')\n";

  auto engine_srv = es::Server::StartUnix();
  ASSERT_TRUE(engine_srv);
  auto engine = es::Engine::Install(**engine_srv);
  auto chain = MutagenMiddleware(client, {host}, "lease-1", logs::Slog())(es::Forwarder(**engine_srv));

  std::string body = R"({"Image":"alpine","HostConfig":{"Binds":[")" + host + R"(/A:/app"]}})";
  auto served = testkit::ServeOne(chain, "POST", "/v1.44/containers/create", body);
  ASSERT_EQ(served.status, 201) << served.body;

  auto sessions = client->ListSyncs(base::Background(), filesync::ForRemote("lease-1"));
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u);
  const auto& s = (*sessions)[0];
  EXPECT_EQ(s.alpha.path, host + "/A");
  EXPECT_EQ(s.labels.at("remote"), "lease-1");
  EXPECT_EQ(s.beta.path.rfind(filesync::RemoteRootDir() + "/", 0), 0u) << s.beta.path;
  // Flushed before the create went on: the file is already on the worker.
  EXPECT_EQ(Read(s.beta.path + "/main.py"), "print('hi')\n");

  auto creates = (*engine_srv)->RequestsTo("/containers/create");
  ASSERT_EQ(creates.size(), 1u);
  engine::api::types::container::CreateRequest got;
  ASSERT_FALSE(base::json::Unmarshal(creates[0].body, &got));
  ASSERT_TRUE(got.HostConfig && got.HostConfig->Binds);
  EXPECT_EQ(*got.HostConfig->Binds, std::vector<std::string>{s.beta.path + ":/app"});

  // A later create of a folder below reuses the session.
  fs::create_directories(host + "/A/src");
  std::ofstream(host + "/A/src/lib.py") << "x = 1\n";
  body = R"({"Image":"alpine","HostConfig":{"Binds":[")" + host + R"(/A/src:/src:ro"]}})";
  served = testkit::ServeOne(chain, "POST", "/containers/create", body);
  ASSERT_EQ(served.status, 201) << served.body;
  EXPECT_EQ(client->ListSyncs(base::Background(), filesync::All())->size(), 1u);
  EXPECT_EQ(Read(s.beta.path + "/src/lib.py"), "x = 1\n");
  creates = (*engine_srv)->RequestsTo("/containers/create");
  ASSERT_EQ(creates.size(), 2u);
  ASSERT_FALSE(base::json::Unmarshal(creates[1].body, &got));
  EXPECT_EQ(*got.HostConfig->Binds, std::vector<std::string>{s.beta.path + "/src:/src:ro"});

}

}  // namespace
}  // namespace agent::velkor
