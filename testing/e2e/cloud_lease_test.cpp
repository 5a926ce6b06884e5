// The cloud worker's lease across the ways a worker is lost, through the
// built program: the stand-in lease service hands out a worker host (its
// own network, podman's engine service, a real sshd). A hung cached worker
// answers every docker command in bounded time, with or without a file-sync
// session; after a cut, reads alone hold the worker only as long as they
// would have uncut, and its lease is extended meanwhile; a failure of the
// obtain that may pass keeps the user's worker; calls across the idle
// release are all served.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
using ::testing::leaseservice::Answer;

constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kLease[] = "lease-1";

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (pred()) return true;
  return pred();
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class CloudLease : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kPython, kCurl})
      ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing: run scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    ASSERT_NO_FATAL_FAILURE(StartWorker(dir.path(), *peers->leases, worker));
    program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
    program->AddEnv("QX_CLOUD_BIND_MOUNTS_ENABLED=true");
  }
  // The program with the cloud runtime's idle time-out.
  void Start(const std::string& idle) {
    program->WriteDesktopConfig("[cloud]\nidle-timeout = \"" + idle + "\"\n");
    ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
    ASSERT_FALSE(program->WaitEndpoint());
    through = program->Endpoint();
    url = "http://" + through.substr(through.find("://") + 3);
  }

  void TearDown() override {
    if (worker) (void)worker->SSH().Continue();
    QuitProgram(program);
    worker.reset();
  }

  std::vector<::testing::leaseservice::Received> Obtains() const {
    return peers->leases->Requests("POST", peers->leases->LeasePath("z0"));
  }
  // Obtains that named no previous lease: each gives a fresh worker.
  size_t FreshLeases() const {
    return peers->leases->FreshObtains("z0");
  }
  size_t Terminated(const std::string& lease) const {
    return peers->leases->Terminations(lease);
  }
  size_t Extensions(const std::string& lease) const {
    return peers->leases->Requests("POST", peers->leases->ExtensionPath(lease)).size();
  }
  // The worker in use is released for idleness: its extension, which the
  // lease service holds open while the worker is in use, ends.
  bool WaitReleased() const {
    if (!peers->leases->WaitHeld(1, 30s)) return false;
    return Eventually([&] { return peers->leases->Held() == 0; }, 90s);
  }

  std::vector<std::string> ClientEnv() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.Path("client-home"), "DOCKER_CONFIG=" + dir.Path("docker-config"),
            "DOCKER_CONTEXT=", "NO_COLOR=1", "DOCKER_HOST=" + through, "PYTHONDONTWRITEBYTECODE=1"};
  }
  Out Docker(const std::vector<std::string>& args) {
    return e2e::Run({.Path = kDocker, .Args = args, .ExtraEnv = ClientEnv(), .TimeLimit = 120s,
                     .CombineStderr = true});
  }
  // python3-docker's start: its version negotiation, a ping and a list.
  Out PythonStart() {
    return e2e::Run({.Path = kPython,
                     .Args = {"-c", "import docker\nc = docker.from_env()\nc.ping()\nc.containers.list()\n"},
                     .ExtraEnv = ClientEnv(), .TimeLimit = 120s, .CombineStderr = true});
  }
  // A read through the program: its status and body.
  Out Curl(const std::string& target) {
    return e2e::Run({.Path = kCurl, .Args = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", url + target},
                     .TimeLimit = 40s});
  }
  // The worker's connection is taken for dead once its answers stop: the
  // hung worker's processes are stopped, the slot's cached worker cannot
  // be reached until they go on.
  void Hang() { ASSERT_FALSE(worker->SSH().Stop()); }
  void Resume() {
    ASSERT_FALSE(worker->SSH().Continue());
    EXPECT_TRUE(Eventually([&] { return Docker({"ps"}).code == 0; }, 60s)) << program->Output();
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<WorkerHost> worker;
  std::unique_ptr<Program> program;
  std::string through, url;
};

// Each command of the docker CLI is a chain (HEAD /_ping, GET /_ping, the
// call), and each gets its answer within 15 s while the cached worker
// cannot be reached; once it can, the same worker serves.
TEST_F(CloudLease, AHungCachedWorkerAnswersEveryCommandWithinFifteenSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start("60s"));
  ASSERT_EQ(Docker({"run", "-d", "--name", "e2e-hung", kImage, "sleep", "300"}).code, 0) << program->Output();
  ASSERT_NO_FATAL_FAILURE(Hang());
  std::vector<double> times;
  for (int i = 0; i < 4; ++i) {
    Out ps = Docker({"ps"});
    times.push_back(ps.secs);
    std::printf("HUNG docker ps %d: %.3f s code=%d %s", i, ps.secs, ps.code, ps.text.c_str());
    EXPECT_LT(ps.secs, 15.0) << ps.text;
    if (ps.code != 0) EXPECT_NE(ps.text.find("cannot be reached"), std::string::npos) << ps.text;
  }
  Out py = PythonStart();
  std::printf("HUNG python3-docker start: %.3f s code=%d\n", py.secs, py.code);
  EXPECT_LT(py.secs, 15.0) << py.text;
  ASSERT_NO_FATAL_FAILURE(Resume());
  Out ps = Docker({"ps", "--format", "{{.Names}}"});
  EXPECT_EQ(ps.text, "e2e-hung\n") << program->Output();
  EXPECT_EQ(Terminated(kLease), 0u) << "the cached worker was terminated";
  EXPECT_EQ(FreshLeases(), 1u) << "a fresh worker was obtained";
}

// A worker whose connection dies under a call while a file-sync session is
// open answers the call as soon as one without a session: the sessions'
// pause does not wait on the dead connection first.
TEST_F(CloudLease, AHungWorkerAnswersACallAsSoonWithAFileSyncSessionOpenAsWithout) {
  ASSERT_NO_FATAL_FAILURE(Start("60s"));
  auto hungCall = [&](const char* what, double* secs) {
    ASSERT_NO_FATAL_FAILURE(Hang());
    Out ps = Docker({"ps"});
    *secs = ps.secs;
    std::printf("HUNG call %s: %.3f s code=%d %s", what, ps.secs, ps.code, ps.text.c_str());
    EXPECT_LT(ps.secs, 15.0) << what << ": " << ps.text;
    ASSERT_NO_FATAL_FAILURE(Resume());
  };
  ASSERT_EQ(Docker({"ps"}).code, 0) << program->Output();
  double without = 0, with = 0;
  ASSERT_NO_FATAL_FAILURE(hungCall("without a file-sync session", &without));
  dir.Write("bound/in.txt", "bound\n");
  Out run = Docker({"run", "-d", "--name", "e2e-bound", "-v", dir.Path("bound") + ":/data", kImage, "sleep", "300"});
  ASSERT_EQ(run.code, 0) << run.text << program->Output();
  Out cat = Docker({"exec", "e2e-bound", "cat", "/data/in.txt"});
  ASSERT_EQ(cat.text, "bound\n") << "no file-sync session: " << cat.text;
  ASSERT_NO_FATAL_FAILURE(hungCall("with a file-sync session", &with));
  // The pause's own bound is 10 s: a call that waited for it is past this.
  EXPECT_LT(with, without + 5.0) << "with " << with << " s, without " << without << " s";
  EXPECT_EQ(FreshLeases(), 1u);
}

// A worker that is slow to answer a call (a step that runs 20 s with
// nothing to say) but answers its keep-alives is not given up: the call
// gets its answer and the worker is kept.
TEST_F(CloudLease, AWorkerSlowToAnswerACallIsNotGivenUp) {
  ASSERT_NO_FATAL_FAILURE(Start("60s"));
  Out slow = Docker({"run", "--rm", kImage, "sh", "-c", "sleep 20; echo slow"});
  std::printf("SLOW call: %.3f s code=%d %s", slow.secs, slow.code, slow.text.c_str());
  EXPECT_EQ(slow.code, 0) << slow.text << program->Output();
  EXPECT_EQ(slow.text, "slow\n");
  EXPECT_GE(slow.secs, 20.0);
  EXPECT_EQ(Obtains().size(), 1u) << "the slow worker was given up";
}

// After a cut, reads (an IDE's poll of the container list) reconnect the
// worker but hold it only as long as they would have uncut: it is released
// one idle time after the last ordinary call, and its lease is extended
// while it is connected again.
TEST_F(CloudLease, AfterACutReadsAloneHoldTheWorkerOnlyItsIdleTimeAndItsLeaseIsExtended) {
  ASSERT_NO_FATAL_FAILURE(Start("5s"));
  ASSERT_EQ(Docker({"run", "-d", "--name", "e2e-cut", kImage, "sleep", "300"}).code, 0) << program->Output();
  ASSERT_TRUE(peers->leases->WaitHeld(1, 30s)) << "no extension";
  const auto last_call = Clock::now();
  const size_t before = Extensions(kLease);
  ASSERT_FALSE(worker->SSH().EndConnections());
  const auto cut = Clock::now();

  std::atomic<bool> stop{false};
  std::mutex mu;  // guards answers
  std::vector<std::pair<double, bool>> answers;  // when, from the worker
  std::vector<std::string> failed;
  base::Task poller = base::Go([&] {
    while (!stop.load()) {
      Out o = Curl("/v1.41/containers/json");
      std::lock_guard lk(mu);
      if (o.code != 0 || o.text.substr(o.text.rfind('\n') + 1) != "200") failed.push_back(o.text);
      else answers.push_back({Since(cut), o.text.find("e2e-cut") != std::string::npos});
      std::this_thread::sleep_for(500ms);
    }
  });
  const bool extended = peers->leases->WaitRequests("POST", peers->leases->ExtensionPath(kLease), before + 1, 30s);
  // Released: the extension ends and the reads get the idle slot's list.
  bool released = Eventually(
      [&] {
        std::lock_guard lk(mu);
        return peers->leases->Held() == 0 && answers.size() >= 3 && !answers.back().second &&
               !answers[answers.size() - 2].second;
      },
      60s);
  const double release_after = Since(last_call);
  std::this_thread::sleep_for(3s);  // reads after the release
  stop = true;
  poller.Wait();
  size_t from_worker = 0;
  for (const auto& a : answers) from_worker += a.second ? 1 : 0;
  std::printf("CUT reads=%zu from_worker=%zu extensions_after_cut=%zu released=%d %.3f s after the last call\n",
              answers.size(), from_worker, Extensions(kLease) - before, released, release_after);
  EXPECT_TRUE(extended) << "the reconnected worker's lease was not extended\n" << program->Output();
  EXPECT_TRUE(released) << "reads alone kept the worker\n" << program->Output();
  EXPECT_GT(from_worker, 0u) << "no read reached the reconnected worker";
  EXPECT_TRUE(failed.empty()) << failed.size() << " reads failed, the first: " << failed.front();
  EXPECT_LT(release_after, 30.0);
  EXPECT_EQ(Obtains().size(), 2u) << "reads after the release obtained";
  EXPECT_EQ(FreshLeases(), 1u);
}

// The obtain of the cached lease answered 503 once: the user's worker is
// asked for again and serves, its containers with it. A lease the service
// says is gone (410) is forgotten and a fresh one taken.
TEST_F(CloudLease, A503OnTheObtainOfTheCachedLeaseKeepsTheWorkerAndAGoneOneIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(Start("5s"));
  ASSERT_EQ(Docker({"run", "-d", "--name", "e2e-kept", kImage, "sleep", "300"}).code, 0) << program->Output();
  ASSERT_TRUE(WaitReleased()) << program->Output();
  peers->leases->Script("POST", peers->leases->LeasePath("z0"), {Answer{.status = 503, .body = "{}"}});
  Out ps = Docker({"ps", "--format", "{{.Names}}"});
  auto obtains = Obtains();
  std::printf("OBTAIN after a 503: %.3f s code=%d obtains=%zu fresh=%zu %s", ps.secs, ps.code, obtains.size(),
              FreshLeases(), ps.text.c_str());
  EXPECT_EQ(ps.text, "e2e-kept\n") << program->Output();
  ASSERT_GE(obtains.size(), 3u);
  for (size_t i = 1; i < obtains.size(); ++i)
    EXPECT_NE(obtains[i].body.find(std::string("\"previousLeaseId\":\"") + kLease + "\""), std::string::npos)
        << "obtain " << i << ": " << obtains[i].body;
  EXPECT_EQ(FreshLeases(), 1u) << "the user's worker was abandoned for a fresh one";

  ASSERT_TRUE(WaitReleased()) << program->Output();
  peers->leases->Script("POST", peers->leases->LeasePath("z0"), {Answer{.status = 410, .body = "{}"}});
  Out fresh = Docker({"ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(fresh.code, 0) << fresh.text << program->Output();
  EXPECT_EQ(FreshLeases(), 2u) << "a lease the service says is gone was asked for again";
}

// Calls in a tight loop from several clients across the idle release: each
// is served, by the worker before the release or by the idle slot after it,
// never failed by the release's own closing.
TEST_F(CloudLease, CallsInATightLoopAcrossTheIdleReleaseAreAllServed) {
  ASSERT_NO_FATAL_FAILURE(Start("5s"));
  ASSERT_EQ(Docker({"run", "--rm", kImage, "true"}).code, 0) << program->Output();
  ASSERT_TRUE(peers->leases->WaitHeld(1, 30s));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::mutex mu;  // guards failed
  std::vector<std::string> failed;
  std::vector<base::Task> loops;
  for (const char* target : {"/v1.41/version", "/v1.41/containers/json", "/v1.41/version", "/v1.41/images/json"}) {
    loops.push_back(base::Go([&, target] {
      while (!stop.load()) {
        Out o = Curl(target);
        ++calls;
        if (o.code != 0 || o.text.substr(o.text.rfind('\n') + 1) != "200") {
          std::lock_guard lk(mu);
          failed.push_back(std::string(target) + ": " + o.text);
        }
      }
    }));
  }
  const bool released = Eventually([&] { return peers->leases->Held() == 0; }, 60s);
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : loops) t.Wait();
  std::printf("RELEASE under calls: calls=%d failed=%zu released=%d\n", calls.load(), failed.size(), released);
  EXPECT_TRUE(released) << program->Output();
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed, the first: " << failed.front();
  EXPECT_EQ(Obtains().size(), 1u) << "the reads obtained a worker";
}

}  // namespace
}  // namespace testing::e2e
