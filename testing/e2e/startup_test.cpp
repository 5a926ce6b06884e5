// The built program's start-up when the network is not what it should be:
// an analytics host that takes requests and never answers. It quits on
// SIGINT at once at any moment of its start-up.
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
#include "testing/e2e/program.h"
#include "testing/engineserver/engine.h"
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

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    auto e = ::testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engineSrv = std::move(*e);
    engine = ::testing::engineserver::Engine::Install(*engineSrv);
  }

  // A program of its own in a folder of the test's, on the stand-in engine.
  std::unique_ptr<Program> NewProgram(const std::string& name) {
    auto p = std::make_unique<Program>(dir.Path(name), *peers);
    p->AddEngineContext("local-engine", engineSrv->Host(), true);
    return p;
  }

  ::testing::support::TempDir dir{"qv_e2e_startup"};
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::unique_ptr<::testing::engineserver::Server> engineSrv;
  std::shared_ptr<::testing::engineserver::Engine> engine;
};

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
