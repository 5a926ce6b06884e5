// Followed logs through the built program. In front of an engine that
// streams the whole log of a container that has ended (the stand-in
// engine; podman's own follow of an ended container ends once it has read
// its log file as fast as its reader takes it), a reader that pauses as
// `docker logs -f c | less` does gets every byte, and open streams cost the
// engine no calls. In front of podman, on each runtime, the followed log of
// a container that has ended, or ends meanwhile, ends with every line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"
#include "testing/e2e/tools.h"
#include "testing/e2e/worker_host.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/stream.h"
#include "testing/support/read_until.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace es = ::testing::engineserver;

constexpr char kBash[] = "/bin/bash";

// A bash command line (pipefail) with DOCKER_HOST set to host, under the
// argv prefix enter when there is one.
Out Shell(const std::string& home, const std::string& host, const std::string& line,
          std::vector<std::string> enter = {}, base::Duration limit = 120s) {
  std::vector<std::string> argv = std::move(enter);
  argv.insert(argv.end(), {kBash, "-c", "set -o pipefail; " + line});
  base::exec::Cmd cmd{.Path = argv[0],
                      .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      .ExtraEnv = {"PATH=/usr/bin:/bin", "HOME=" + home + "/client-home",
                                   "DOCKER_CONFIG=" + home + "/docker-config", "DOCKER_CONTEXT=", "NO_COLOR=1",
                                   "DOCKER_HOST=" + host},
                      .TimeLimit = limit,
                      .CombineStderr = true};
  return Run(std::move(cmd));
}

class StandInEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kBash}) ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(*s);
    engine = es::Engine::Install(*srv);
    logs = srv->Stream("GET", "/containers/{id}/logs", es::Answer{.status = 200, .header = {}, .body = ""});
    program = std::make_unique<Program>(dir.path(), *peers);
    program->AddEngineContext("stand-in", srv->Host(), true);
    ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
  }
  void TearDown() override {
    QuitProgram(program);
  }

  // Container inspects the engine has answered so far.
  size_t Inspects() const {
    size_t n = 0;
    for (const auto& r : srv->Requests())
      if (r.route.starts_with("/containers/") && r.route.ends_with("/json") && r.route != "/containers/json") ++n;
    return n;
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<es::Server> srv;
  std::shared_ptr<es::Engine> engine;
  std::shared_ptr<es::StreamRoute> logs;
  std::unique_ptr<Program> program;
};

TEST_F(StandInEngine, APausedReaderGetsEveryByteOfAnEndedContainersLogAndStreamsCostNoEngineCalls) {
  constexpr size_t kLog = 32 << 20;
  constexpr int kOthers = 49;
  engine->AddContainer({.name = "e2e-done", .image = "busybox", .state = "exited"});
  engine->AddContainer({.name = "e2e-web", .image = "busybox", .state = "running"});
  const std::string endpoint = program->Endpoint().substr(std::string_view("tcp://").size());

  // Followed streams of a running container, open throughout.
  struct Open {
    base::net::StreamPtr conn;
    std::shared_ptr<es::StreamedAnswer> engine;
    std::string got;
    // What came until want (or the stream's end, within 60 s).
    const std::string& ReadUntil(const std::string& want) {
      return ::testing::support::ReadUntil(conn, got, want);
    }
  };
  std::vector<Open> others(kOthers);
  for (auto& o : others) {
    auto c = base::net::DialTCP(base::Background(), endpoint);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    o.conn = *c;
    ASSERT_TRUE(o.conn->Write("GET /v1.41/containers/e2e-web/logs?follow=1&stdout=1 HTTP/1.1\r\nHost: " + endpoint +
                                "\r\n\r\n")
                    .ok());
    auto a = logs->Next(60s);
    ASSERT_TRUE(a.ok()) << a.error().Message() << "\n" << o.ReadUntil("\r\n\r\n");
    o.engine = *a;
    ASSERT_NE(o.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos) << o.got;
  }

  // The engine streams the ended container's whole log in stdout frames.
  std::atomic<size_t> inspects_at_start{0};
  std::atomic<int64_t> started_at{0};
  auto writing = base::Go([&] {
    auto a = logs->Next(60s);
    if (!a) return;
    inspects_at_start = Inspects();
    started_at = Clock::now().time_since_epoch().count();
    constexpr uint32_t kFrame = 64 << 10;
    std::string frame(8 + kFrame, 'x');
    frame.replace(0, 8, std::string{'\1', '\0', '\0', '\0', char(kFrame >> 24), char(kFrame >> 16 & 0xff),
                                    char(kFrame >> 8 & 0xff), char(kFrame & 0xff)});
    for (size_t sent = 0; sent < kLog; sent += kFrame)
      if ((*a)->Write(frame)) return;
    (*a)->End();
  });
  Out paused = Shell(dir.path(), program->Endpoint(), std::string(kDocker) + " logs -f e2e-done | { sleep 6; wc -c; }");
  const auto ended = Clock::now();
  const size_t calls = Inspects() - inspects_at_start;
  writing.Wait();
  const double secs = std::chrono::duration<double>(ended - Clock::time_point(Clock::duration(started_at))).count();

  EXPECT_EQ(paused.code, 0) << paused.text << "\n" << program->Output();
  EXPECT_EQ(paused.text, std::to_string(kLog) + "\n") << "bytes the paused reader got";
  EXPECT_EQ(calls, 0u) << "engine inspects while " << kOthers + 1 << " followed streams were open";
  RecordProperty("paused_reader_bytes", paused.text);
  RecordProperty("engine_calls_per_second", std::to_string(static_cast<double>(calls) / secs));
  std::cout << "paused reader got " << std::stoull("0" + paused.text) << " of " << kLog << " bytes; " << kOthers + 1
            << " followed streams: " << calls << " engine calls in " << secs << " s\n";

  // The running container's streams were left alone: the engine ends them.
  for (auto& o : others) {
    ASSERT_FALSE(o.engine->Write("still here\n"));
    o.engine->End();
    const std::string& got = o.ReadUntil("\r\n0\r\n\r\n");
    EXPECT_NE(got.find("still here\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << "the engine's end passes: " << got;
  }
}

enum class Runtime { kLocal, kCloud };

class PodmanStreams : public ::testing::TestWithParam<Runtime> {
 protected:
  void SetUp() override {
    for (const char* p : {kDocker, kBash}) ASSERT_EQ(::access(p, X_OK), 0) << p << " is missing";
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
    program = std::make_unique<Program>(dir.path(), *peers);
    if (GetParam() == Runtime::kLocal) {
      ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), local_engine, *program));
      engine_host = local_engine->Host();
      ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartWorker(dir.path(), *peers->leases, worker));
      engine_host = worker->Engine().Host();
      enter = worker->Enter();
      program->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
      ASSERT_FALSE(program->Spawn(peers->ServiceToken("rt-e2e", "svc|e2e")));
      ASSERT_FALSE(program->WaitEndpoint());
    }
  }
  void TearDown() override {
    QuitProgram(program);
    worker.reset();
    local_engine.reset();
  }

  // A command line straight to the engine (inside the worker's network on
  // the cloud runtime), or through the program.
  Out Straight(const std::string& line) const { return Shell(dir.path(), engine_host, line, enter); }
  Out Through(const std::string& line, base::Duration limit) const {
    return Shell(dir.path(), program->Endpoint(), line, {}, limit);
  }

  ::testing::support::TempDir dir{"qv_e2e"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> local_engine;
  std::unique_ptr<WorkerHost> worker;
  std::unique_ptr<Program> program;
  std::string engine_host;
  std::vector<std::string> enter;
};

TEST_P(PodmanStreams, TheFollowedLogOfAContainerThatEndsEndsWithEveryLine) {
  const std::string docker = kDocker;
  struct Case {
    std::string what;
    std::string name;
    std::string run;  // the container's run, straight to the engine
  } cases[] = {
      {"ended before the follow", "e2e-ended",
       "run --name e2e-ended " + std::string(kImage) + " sh -c 'echo one; echo two'"},
      {"ends during the follow", "e2e-ending",
       "run -d --name e2e-ending " + std::string(kImage) + " sh -c 'echo one; sleep 3; echo two'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Out started = Straight(docker + " " + c.run);
    ASSERT_EQ(started.code, 0) << started.text;
    Out followed = Through(docker + " logs -f " + c.name, 60s);
    EXPECT_EQ(followed.code, 0) << "the follow did not end by itself: " << followed.text << "\n" << program->Output();
    EXPECT_EQ(followed.text, "one\ntwo\n");
    std::cout << "logs -f (" << c.what << ") took " << followed.secs << " s\n";
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachRuntime, PodmanStreams, ::testing::Values(Runtime::kLocal, Runtime::kCloud),
                         [](const auto& info) { return info.param == Runtime::kLocal ? "Local" : "Cloud"; });

}  // namespace
}  // namespace testing::e2e
