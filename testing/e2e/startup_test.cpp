// The built program's start-up and its ends, on podman: the cloud
// unreachable at sign-in (as after a boot, before the network is up), an
// analytics host that takes requests and never answers, and a kill in the
// first moments of a start. Its endpoint answers from the moment it is
// advertised, it serves once the cloud comes back, leaves no address behind
// at exit, quits on SIGINT at once at any moment of its start-up, and keeps
// the runtime the user had whenever it is ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/relay.h"
#include "base/task.h"
#include "base/url/url.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/program.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/tools.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/support/ports.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef QV_E2E_SANITIZED
constexpr auto kQuitBound = 20s;
#else
constexpr auto kQuitBound = 10s;
#endif

std::string ReadFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A loopback port that takes connections once opened: each one is relayed
// to target. Closed, nothing listens there and a connection is refused.
class Gate {
 public:
  Gate(int port, std::string target) : port_(port), target_(std::move(target)) {}
  ~Gate() {
    std::vector<base::net::StreamPtr> streams;
    {
      std::lock_guard lk(mu_);
      if (listener_) listener_->Close().Ignore();
      streams = streams_;
    }
    for (auto& s : streams) s->Close().Ignore();
    for (auto& t : tasks_) t.Wait();
  }
  base::Error Open() {
    auto l = base::net::ListenTCP("127.0.0.1:" + std::to_string(port_));
    if (!l) return l.error();
    {
      std::lock_guard lk(mu_);
      listener_ = *l;
    }
    tasks_.push_back(base::Go([this, l = *l] {
      std::vector<base::Task> relays;
      for (;;) {
        auto in = l->Accept(base::Background());
        if (!in) break;
        auto out = base::net::DialTCP(base::Background(), target_);
        if (!out) {
          (*in)->Close().Ignore();
          continue;
        }
        {
          std::lock_guard lk(mu_);
          streams_.push_back(*in);
          streams_.push_back(*out);
        }
        relays.push_back(base::Go([a = *in, b = *out] { base::net::Copy(*a, *b, {.half_close = true}).Ignore(); }));
        relays.push_back(base::Go([a = *in, b = *out] { base::net::Copy(*b, *a, {.half_close = true}).Ignore(); }));
      }
      for (auto& r : relays) r.Wait();
    }));
    return base::Error();
  }

 private:
  const int port_;
  const std::string target_;
  std::mutex mu_;
  base::net::ListenerPtr listener_;
  std::vector<base::net::StreamPtr> streams_;
  std::vector<base::Task> tasks_;
};

// A loopback port that takes every connection and never answers.
class Silent {
 public:
  Silent() {
    auto l = base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    listener_ = *l;
    task_ = base::Go([this, l = *l] {
      for (;;) {
        auto s = l->Accept(base::Background());
        if (!s) return;
        std::lock_guard lk(mu_);
        held_.push_back(*s);
      }
    });
  }
  ~Silent() {
    if (listener_) listener_->Close().Ignore();
    task_.Wait();
    std::lock_guard lk(mu_);
    for (auto& s : held_) s->Close().Ignore();
  }
  std::string URL() const { return "http://" + listener_->Address(); }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  base::net::ListenerPtr listener_;
  base::Task task_;
  std::mutex mu_;
  std::vector<base::net::StreamPtr> held_;
};

// Sends request through the endpoint; the whole answer, or what failed
// (an answer not whole within 60 s among them).
std::string Exchange(const std::string& endpoint, const std::string& request) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto s = base::net::DialTCP(ctx, endpoint.substr(std::string("tcp://").size()));
  if (!s) return s.error().Message();
  auto unhook = base::AfterFunc(ctx, [c = *s] { c->Close().Ignore(); });
  if (auto w = (*s)->Write(request); !w) return w.error().Message();
  auto all = base::ReadAll(**s);
  unhook();
  (*s)->Close().Ignore();
  if (ctx.Err()) return "no answer within 60 s";
  if (!all) return all.error().Message();
  return *all;
}

// GET path through the endpoint; the status line.
std::string StatusLine(const std::string& endpoint, const std::string& path) {
  const std::string all =
      Exchange(endpoint, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return all.substr(0, all.find("\r\n"));
}

// The docker CLI's run against host: its output and exit status.
Out Docker(const std::string& home, const std::string& host, const std::vector<std::string>& args,
           std::vector<std::string> env = {}) {
  for (auto e : {"DOCKER_HOST=" + host, "DOCKER_CONFIG=" + home + "/.docker-client", std::string("DOCKER_CONTEXT="),
                 "HOME=" + home, std::string("NO_COLOR=1")})
    env.push_back(e);
  return Run({.Path = kDocker,
              .Args = args,
              .ExtraEnv = std::move(env),
              .TimeLimit = std::chrono::seconds(90),
              .CombineStderr = true});
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e_startup.", dir.path(), peers));
    ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine));
  }

  // A program of its own in a folder of the test's, on podman.
  std::unique_ptr<Program> NewProgram(const std::string& name) {
    auto p = std::make_unique<Program>(dir.Path(name), *peers);
    p->AddEngineContext("podman", engine->Host(), true);
    return p;
  }

  // A new start of the program in folder name serves podman, and quits
  // cleanly.
  void ExpectStartServesPodman(const std::string& name, const std::string& token) {
    auto again = NewProgram(name);
    ASSERT_FALSE(again->Start(token));
    const Out ps = Docker(dir.Path("client"), again->Endpoint(), {"ps"});
    EXPECT_EQ(ps.code, 0) << ps.text;
    ASSERT_FALSE(again->Quit());
  }

  ::testing::support::TempDir dir{"qv_e2e_startup"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<Podman> engine;
};

// Started with a stored token while the cloud refuses connections, the
// program keeps trying to sign in. The endpoint it advertises meanwhile
// answers every call at once with what is going on; once the cloud is back
// it serves podman. A clean exit takes the address and the CLI context away.
TEST_F(Startup, TheCloudDownAtTheStartAndBackLater) {
  auto auth = base::url::Parse(peers->settings.auth_url);
  ASSERT_TRUE(auth.ok());
  const int port = ::testing::support::FreePort();
  ASSERT_GT(port, 0);
  Gate gate(port, auth->HostPort());
  auto down = *auth;
  down.host = "127.0.0.1";
  down.port = std::to_string(port);

  auto prog = NewProgram("down");
  prog->AddEnv("QX_DESKTOP_AUTH_URL=" + down.String());
  ASSERT_FALSE(prog->Spawn(peers->ServiceToken("rt-down", "svc|down")));
  ASSERT_TRUE(prog->WaitForLog("Sign-in failed, trying again")) << prog->Output();
  // The endpoint is advertised while the sign-in is retried.
  ASSERT_FALSE(prog->WaitEndpoint(60s));
  const std::string props = prog->Home() + "/.quorvane.properties";
  const Out ps = Docker(dir.Path("client"), prog->Endpoint(), {"ps"});
  std::cout << "docker ps while the cloud is down: " << ps.secs << " s, exit " << ps.code << ": " << ps.text;
  RecordProperty("answer_while_down_seconds", std::to_string(ps.secs));
  EXPECT_NE(ps.code, 0) << ps.text;
  EXPECT_NE(ps.text.find("signing in to Quorvane Cloud: "), std::string::npos) << ps.text;
  EXPECT_NE(ps.text.find("; retrying"), std::string::npos) << ps.text;
  EXPECT_EQ(StatusLine(prog->Endpoint(), "/_ping"), "HTTP/1.1 503 Service Unavailable");

  ASSERT_FALSE(gate.Open());
  const auto back = Clock::now();
  ASSERT_FALSE(prog->WaitServing(60s));
  const double took = Seconds(Clock::now() - back);
  std::cout << "served " << took << " s after the cloud came back\n";
  RecordProperty("served_after_seconds", std::to_string(took));
  EXPECT_EQ(StatusLine(prog->Endpoint(), "/_ping"), "HTTP/1.1 200 OK");
  const Out served = Docker(dir.Path("client"), prog->Endpoint(), {"ps"});
  EXPECT_EQ(served.code, 0) << served.text;
  EXPECT_NE(served.text.find("CONTAINER ID"), std::string::npos) << served.text;

  const std::string qxd = prog->Home() + "/.velkor/contexts/meta/" + base::SHA256Hex("qxd");
  EXPECT_TRUE(std::filesystem::exists(qxd));
  auto err = prog->Quit();
  ASSERT_FALSE(err) << err.Message();
  const std::string after = ReadFile(props);
  EXPECT_EQ(Property(after, "qx.host"), "") << after;
  EXPECT_EQ(Property(after, "velkor.host"), "") << after;
  // The user's own settings stay.
  EXPECT_NE(Property(after, "cloud.discovery.endpoint"), "") << after;
  EXPECT_FALSE(std::filesystem::exists(qxd));
}

// The runtime a start switches to is stored, and a start that finds it
// stored stores nothing else: a program killed in the first moments after
// its start leaves the user's runtime in place, and the next start serves
// it.
TEST_F(Startup, AKillRightAfterTheStartKeepsTheUsersRuntime) {
  // The state file without its layout.
  auto stored = [](const Program& p) {
    std::string text = ReadFile(p.Home() + "/.cache/Fenwright/quorvane.cloud.desktop/state.json");
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  const std::string podman = R"("runtime":{"type":"local","local_name":"podman"})";
  auto lines = [](const std::string& text, const std::string& what) {
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find(what) != std::string::npos) out += l + "\n";
    return out;
  };
  const std::string token = peers->ServiceToken("rt-kill", "svc|kill");

  // The first start takes podman, the CLI's current engine, and stores it.
  auto first = NewProgram("kill");
  ASSERT_FALSE(first->Start(token));
  ASSERT_TRUE(first->WaitForLog("name=podman type=local")) << first->Output();
  const std::string saved = lines(first->Output(), "Stored chosen runtime");
  EXPECT_NE(saved.find("type=local"), std::string::npos) << first->Output();
  EXPECT_EQ(saved.find("type=qxc"), std::string::npos) << saved;
  ASSERT_FALSE(first->Quit());
  ASSERT_NE(stored(*first).find(podman), std::string::npos) << stored(*first);
  first.reset();

  // Killed as soon as it serves: no other runtime was ever written.
  auto killed = NewProgram("kill");
  ASSERT_FALSE(killed->Spawn(token));
  ASSERT_TRUE(killed->WaitForLog("Serving the local runtime")) << killed->Output();
  killed->Kill();
  EXPECT_EQ(lines(killed->Output(), "Stored chosen runtime"), "") << killed->Output();
  EXPECT_NE(stored(*killed).find(podman), std::string::npos) << stored(*killed);
  killed.reset();

  // The next start serves podman again.
  ASSERT_NO_FATAL_FAILURE(ExpectStartServesPodman("kill", token));
}

// A switch during a run is stored as the start's own is: the cloud the
// user had refuses a worker, the program falls back to podman, and the
// next start serves podman.
TEST_F(Startup, ASwitchDuringARunIsStoredAndKeptOnRestart) {
  const std::string token = peers->ServiceToken("rt-switch", "svc|switch");
  {
    // The user chose the cloud.
    auto chose = NewProgram("switch");
    chose->AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
    ASSERT_FALSE(chose->Spawn(token));
    ASSERT_TRUE(chose->WaitForLog("Stored chosen runtime component=store name=\"\" type=qxc")) << chose->Output();
    ASSERT_FALSE(chose->Quit());
  }
  peers->leases->AddZone("eu-1");
  std::vector<::testing::leaseservice::Answer> denied(
      8, {.status = 402, .body = R"({"title":"Payment Required","details":{"reason":"QUOTA"}})"});
  peers->leases->Script("POST", peers->leases->LeasePath("eu-1"), denied);
  {
    auto refused = NewProgram("switch");
    ASSERT_FALSE(refused->Spawn(token));
    ASSERT_FALSE(refused->WaitEndpoint(60s));
    ASSERT_TRUE(refused->WaitForLog("Serving requests with cloud runtime")) << refused->Output();
    // A call that needs a worker meets the refusal.
    (void)Docker(dir.Path("client"), refused->Endpoint(), {"create", kImage});
    ASSERT_TRUE(refused->WaitForLog("Falling back to default runtime")) << refused->Output();
    ASSERT_TRUE(refused->WaitForLog("Stored chosen runtime component=store name=podman type=local"))
        << refused->Output();
    ASSERT_FALSE(refused->Quit());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectStartServesPodman("switch", token));
}

// A call that waits for a cloud worker when the user quits gets the quit's
// answer, and the quit stays quick.
TEST_F(Startup, AtQuitACallWaitingForAWorkerGetsItsAnswer) {
  peers->leases->AddZone("eu-1");
  // The obtain never answers in time: the call waits for a worker.
  peers->leases->Script("POST", peers->leases->LeasePath("eu-1"), {{.delay = std::chrono::seconds(60)}});
  Program prog(dir.Path("quit"), *peers);
  prog.AddEnv("QX_DESKTOP_DEFAULT_RUNTIME=qxc");
  ASSERT_FALSE(prog.Spawn(peers->ServiceToken("rt-quit", "svc|quit")));
  ASSERT_FALSE(prog.WaitEndpoint(60s));
  ASSERT_TRUE(prog.WaitForLog("Stored chosen runtime")) << prog.Output();
  // As an engine client sends it; the answer comes at the quit.
  const std::string body = R"({"Image":"busybox"})";
  auto answer = base::MakeChan<std::string>(1);
  auto call = base::Go([&, answer] {
    answer
        .Send(Exchange(prog.Endpoint(), "POST /v1.41/containers/create?name=held HTTP/1.1\r\nHost: localhost\r\n"
                                        "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body))
        .Ignore();
  });
  ASSERT_TRUE(peers->leases->WaitRequests("POST", peers->leases->LeasePath("eu-1"), 1, 60s)) << prog.Output();
  const auto sent = Clock::now();
  auto err = prog.Quit();
  const double took = Seconds(Clock::now() - sent);
  std::cout << "ended " << took << " s after SIGINT with a call waiting for a worker\n";
  RecordProperty("quit_with_a_held_call_seconds", std::to_string(took));
  ASSERT_FALSE(err) << err.Message();
  const std::string got = *answer.Recv();
  call.Wait();
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << got;
  EXPECT_NE(got.find("Failed to get a worker: agent will be stopped\n", got.find("\r\n\r\n")), std::string::npos)
      << got;
  EXPECT_LT(took, std::chrono::duration<double>(kQuitBound).count()) << prog.Output();
}

// Usage events go to a host that takes the request and never answers: a
// SIGINT at any moment of the start-up ends the program at once, cleanly.
TEST_F(Startup, AnInterruptDuringTheStartUpIsHonouredAtOnce) {
  Silent analytics;
  struct Moment {
    const char* name;
    const char* log;  // the line the moment follows
    std::chrono::milliseconds after;
  } moments[] = {
      {"at its first line", "Quorvane Desktop", 0ms},
      {"a moment into the start", "Quorvane Desktop", 300ms},
      {"once it listens", "Agent process listening", 0ms},
      {"once it serves", "Serving the local runtime", 0ms},
  };
  int n = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    auto prog = NewProgram("int-" + std::to_string(n++));
    prog->AddEnv("QX_DESKTOP_ANALYTICS_TOKEN=0123456789abcdef0123456789abcdef");
    prog->AddEnv("QX_DESKTOP_ANALYTICS_HOST=" + analytics.URL());
    ASSERT_FALSE(prog->Spawn(peers->ServiceToken("rt-int-" + std::to_string(n), "svc|int")));
    ASSERT_TRUE(prog->WaitForLog(m.log)) << prog->Output();
    std::this_thread::sleep_for(m.after);
    const auto sent = Clock::now();
    auto err = prog->Quit();
    const double took = Seconds(Clock::now() - sent);
    std::cout << m.name << ": ended " << took << " s after SIGINT\n";
    ASSERT_FALSE(err) << err.Message();
    EXPECT_LT(took, std::chrono::duration<double>(kQuitBound).count()) << prog->Output();
  }
  // The events did go to the host, which held them.
  EXPECT_GT(analytics.Held(), 0u);
}

}  // namespace
}  // namespace testing::e2e
