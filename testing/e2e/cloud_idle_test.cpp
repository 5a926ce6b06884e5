// The cloud runtime without a worker, through the built program: the
// stand-in lease service hands out a worker host (its own network, podman's
// engine service, a real sshd). Clients that poll the engine's versions get
// the versions of the worker the slot held last and obtain nothing, while
// python3-docker still starts from idle with the worker's versions; a
// worker whose engine is down is named in the answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/task.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/e2e/worker_host.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCurl[] = "/usr/bin/curl";

// What a python3-docker client negotiated, and a run.
std::string PythonScript() {
  return "import docker\n"
         "c = docker.from_env()\n"
         "print('api', c.api.api_version)\n"
         "print('ping', c.ping())\n"
         "print(c.containers.run('" + std::string(kImage) + "', ['echo', 'ran'], remove=True).decode(), end='')\n";
}

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (pred()) return true;
  return pred();
}

class CloudIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kPython, kCurl})
      ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing: run scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartWorker(dir.path(), *peers->leases, worker));
    program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
    program->WriteDesktopConfig("[cloud]\nidle-timeout = \"5s\"\n");
    ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
    ASSERT_FALSE(program->WaitEndpoint());
    through = program->Endpoint();
    // "tcp://127.0.0.1:PORT" as curl takes it.
    url = "http://" + through.substr(through.find("://") + 3);
  }

  void TearDown() override {
    QuitProgram(program);
    worker.reset();
  }

  size_t Obtained() const { return peers->leases->Requests("POST", peers->leases->LeasePath("z0")).size(); }
  size_t Terminated(const std::string& lease) const {
    return peers->leases->Terminations(lease);
  }
  // The worker in use is released for idleness: its extension, which the
  // lease service holds open while the worker is in use, ends (a slow run
  // may have released it already).
  bool WaitReleased() const {
    return Eventually([&] { return peers->leases->Held() == 0; }, 90s);
  }

  std::vector<std::string> ClientEnv(const std::string& host) const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.Path("client-home"), "DOCKER_CONFIG=" + dir.Path("docker-config"),
            "DOCKER_CONTEXT=", "NO_COLOR=1", "DOCKER_HOST=" + host, "PYTHONDONTWRITEBYTECODE=1"};
  }
  // python3-docker through the program. What it must print is known from
  // the worker's version: run straight on the worker's podman, the run's
  // wait now and then never returns (the engine's own race), which says
  // nothing of the program.
  Out Python() {
    return e2e::Run({.Path = kPython, .Args = {"-c", PythonScript()}, .ExtraEnv = ClientEnv(through),
                .TimeLimit = 120s, .CombineStderr = true});
  }
  Out Docker(const std::vector<std::string>& args) {
    return e2e::Run({.Path = kDocker, .Args = args, .ExtraEnv = ClientEnv(through), .TimeLimit = 120s,
                .CombineStderr = true});
  }
  // The API version a version call gives: curl's target through the
  // program, or straight to the worker's engine socket.
  std::string VersionOf(const std::string& target, bool straight = false) {
    std::vector<std::string> args{"-sS", "--max-time", "20"};
    if (straight) args.insert(args.end(), {"--unix-socket", worker->Engine().Socket()});
    args.push_back((straight ? std::string("http://engine") : url) + target);
    Out o = e2e::Run({.Path = kCurl, .Args = args, .TimeLimit = 30s});
    base::json::Value v;
    if (o.code != 0 || base::json::Unmarshal(o.text, &v) || !v.IsObject() || v["ApiVersion"].AsString().empty())
      return "<" + o.text + ">";
    return v["ApiVersion"].AsString();
  }
  std::string PingVersion(const std::string& target) {
    Out o = e2e::Run({.Path = kCurl, .Args = {"-sS", "--max-time", "20", "-I", url + target}, .TimeLimit = 30s});
    const std::string field = "Api-Version: ";
    size_t at = o.text.find(field);
    if (o.code != 0 || at == std::string::npos) return "<" + o.text + ">";
    return o.text.substr(at + field.size(), o.text.find('\r', at) - at - field.size());
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<WorkerHost> worker;
  std::unique_ptr<Program> program;
  std::string through, url;
};

TEST_F(CloudIdle, VersionPollsObtainNothingOnceTheWorkersVersionsAreKnownAndPythonDockerStillStarts) {
  // An idle slot's reads obtain nothing.
  Out list = e2e::Run({.Path = kCurl, .Args = {"-sS", "--max-time", "20", url + "/v1.41/containers/json"}});
  EXPECT_EQ(list.text, "[]\n");
  EXPECT_EQ(Obtained(), 0u) << "an idle slot obtained a worker for a read";

  // Nothing known yet: python3-docker's version call obtains the worker.
  const std::string worker_api = VersionOf("/version", true);
  ASSERT_FALSE(worker_api.empty() || worker_api[0] == '<') << worker_api;
  {
    Out p = Python();
    std::printf("PYTHON from idle, nothing known: %.3f s\n", p.secs);
    EXPECT_EQ(p.code, 0) << p.text;
    EXPECT_EQ(p.text, "api " + worker_api + "\nping True\nran\n") << program->Output();
  }
  EXPECT_EQ(Obtained(), 1u);

  // A poller of /version and of a versioned ping keeps no worker, and once
  // the worker has gone obtains none.
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> after_release{0};
  std::atomic<bool> released{false};
  std::vector<std::string> wrong;
  base::Task poller = base::Go([&] {
    while (!stop.load()) {
      std::string v = VersionOf("/v1.41/version"), p = PingVersion("/v1.41/_ping");
      if (v != worker_api || p != worker_api) wrong.push_back(v + " / " + p);
      ++polls;
      if (released.load()) ++after_release;
      std::this_thread::sleep_for(200ms);
    }
  });
  released = WaitReleased();
  const bool polled = Eventually([&] { return after_release.load() >= 15; }, 60s);
  stop = true;
  poller.Wait();
  ASSERT_TRUE(released) << "the polls kept the worker\n" << program->Output();
  EXPECT_TRUE(polled);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " polls without the worker's API version " << worker_api
                             << ", the first: " << wrong.front();
  EXPECT_EQ(Obtained(), 1u) << "a version poll obtained a worker while its versions were known";
  std::printf("POLLS total=%d after_release=%d obtains=%zu\n", polls.load(), after_release.load(), Obtained());

  // python3-docker from idle: the worker's versions at once, its run obtains.
  {
    Out p = Python();
    std::printf("PYTHON from idle, versions known: %.3f s\n", p.secs);
    EXPECT_EQ(p.code, 0) << p.text;
    EXPECT_EQ(p.text, "api " + worker_api + "\nping True\nran\n") << program->Output();
  }
  EXPECT_EQ(Obtained(), 2u);
}

// The engine on the worker stops: the calls say so, naming the worker;
// once it is back the same worker serves them, its lease kept.
TEST_F(CloudIdle, AWorkersEngineThatIsDownIsNamedAndTheSameWorkerServesOnceItIsBack) {
  Out ps = Docker({"ps", "-a", "--format", "{{.Names}}"});
  ASSERT_EQ(ps.code, 0) << ps.text << program->Output();
  ASSERT_EQ(Obtained(), 1u);
  const std::string lease = "lease-1";
  worker->Engine().Stop();
  const std::string words = "the engine on worker " + lease + " is not answering";
  Out down;
  // The program lets go of its idle engine connections as they close.
  EXPECT_TRUE(Eventually([&] { return (down = Docker({"ps"})).text.find(words) != std::string::npos; }, 30s))
      << down.text;
  EXPECT_NE(down.code, 0);
  Out run = Docker({"run", "--rm", kImage, "true"});
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.text.find(words), std::string::npos) << run.text;

  ASSERT_FALSE(worker->Engine().Restart());
  Out again = Docker({"run", "--rm", kImage, "echo", "back"});
  EXPECT_EQ(again.code, 0) << again.text << program->Output();
  EXPECT_EQ(again.text, "back\n");
  EXPECT_EQ(Obtained(), 1u);
  EXPECT_EQ(Terminated(lease), 0u);
}

}  // namespace
}  // namespace testing::e2e
