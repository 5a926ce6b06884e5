// Engine calls through the agent with the local runtime (the whole chain:
// guard, routing, conservation, attributes, the wait for a handler from
// the actor tree, the reverse proxy) against the same calls straight to the
// stand-in engine, with 1 and 16 clients, alternately in one run; and the
// pings through a relay that only moves bytes (bench/support/bare_relay.h),
// the floor of any hop, against the same direct calls. With
// PROFILE_PINGS=through (or =direct) in the environment only pings from one
// client on that side run, for perf stat or a profiler.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "bench/support/bare_relay.h"
#include "bench/support/bench.h"
#include "bench/support/clients.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace {

namespace es = testing::engineserver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kCalls = 3000;  // per round, shared by the clients

using bench::UnixClient;

// Calls per second of `clients` tasks at once sharing kCalls calls.
double CallRate(const base::http::Client& c, const std::string& target, int clients) {
  std::atomic<int> left{kCalls}, failures{0};
  auto start = Clock::now();
  base::WaitGroup wg;
  for (int w = 0; w < clients; ++w) {
    wg.Go([&] {
      while (left.fetch_sub(1) > 0) {
        auto resp = c.Get(base::Background(), "http://localhost" + target);
        if (!resp || (*resp)->status != 200) {
          ++failures;
          continue;
        }
        (void)base::ReadAll(*(*resp)->body);
        (*resp)->body->Close().Ignore();
      }
    });
  }
  wg.Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d failed calls to %s\n", failures.load(), target.c_str());
  return kCalls / secs;
}

}  // namespace

int main() {
  testing::support::TempDir dir("bench_agent");
  auto peers = testing::cloud::AgentPeers::Start();
  auto srv = es::Server::StartUnix();
  if (!peers || !srv) {
    std::fprintf(stderr, "cannot start the peers\n");
    return 1;
  }
  auto engine = es::Engine::Install(**srv);
  for (int i = 0; i < 20; ++i) engine->AddContainer({.name = "c" + std::to_string(i), .image = "nginx", .state = "running"});

  auto cfg = agent::config::NewWithOpts({agent::config::WithFolders(dir.Path("home"), dir.Path("config"))});
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  (*cfg)->Override((*peers)->Overrides());
  auto keys = agent::tunnel::NewKeyPair();
  std::string sock = dir.Path("agent.sock");
  auto a = agent::agent::New({agent::agent::WithConfig(*cfg),
                              agent::agent::WithStore(agent::state::NewStore({agent::state::WithEphemeralStorage()})),
                              agent::agent::WithTokenSource((*peers)->Source((*peers)->ServiceToken("rt", "svc|b"))),
                              agent::agent::WithKeys(*keys), agent::agent::WithLogger(agent::logs::Slog()),
                              agent::agent::WithAddress("unix://" + sock),
                              agent::agent::WithStateDir(dir.Path("state"))});
  auto url = a->Start();
  if (!url) {
    std::fprintf(stderr, "start: %s\n", url.error().Message().c_str());
    return 1;
  }
  auto result = base::MakeChan<base::Error>(1);
  base::Go([a, result] {
    auto v = a->Done().Recv();
    result.Send(v ? *v : base::Error()).Ignore();
  });
  a->SwitchTo("local", "bench", (*srv)->Host());
  auto probe = UnixClient(sock, 1);
  for (int i = 0; i < 500; ++i) {
    auto resp = probe.Get(base::Background(), "http://localhost/containers/json");
    bool local = resp && !(*resp)->header.Get(agent::velkor::kLeaseIDHeader).empty();
    if (resp) {
      (void)base::ReadAll(*(*resp)->body);
      (*resp)->body->Close().Ignore();
    }
    if (local) break;
    std::this_thread::sleep_for(10ms);
  }

  if (const char* side = std::getenv("PROFILE_PINGS")) {
    // A profiling run: pings from one client on one side only.
    auto c = std::string(side) == "direct" ? UnixClient((*srv)->Address(), 1) : UnixClient(sock, 1);
    double rate = 0;
    for (int i = 0; i < 20; ++i) rate += CallRate(c, "/_ping", 1) / 20;
    std::printf("profiled %d pings %s: %.4g req/s\n", 20 * kCalls, side, rate);
    a->Stop();
    (void)result.Recv();
    return 0;
  }
  auto relay = bench::BareRelay::Start(dir.Path("relay.sock"), (*srv)->Address());
  if (!relay) {
    std::fprintf(stderr, "cannot start the bare relay\n");
    return 1;
  }
  for (int clients : {1, 16}) {
    auto through = UnixClient(sock, clients);
    auto direct = UnixClient((*srv)->Address(), clients);
    std::string suffix = clients == 1 ? "_1_client" : "_16_clients";
    auto bare = UnixClient(dir.Path("relay.sock"), clients);
    CallRate(bare, "/_ping", clients);
    CallRate(direct, "/_ping", clients);
    bench::Compare("agent_ping_floor" + suffix, "req/s", kRounds, [&] { return CallRate(bare, "/_ping", clients); },
                   [&] { return CallRate(direct, "/_ping", clients); });
    for (auto [name, target] : {std::pair{"ping", "/_ping"}, std::pair{"containers_json", "/containers/json"}}) {
      CallRate(through, target, clients);  // warm both sides' pools
      CallRate(direct, target, clients);
      bench::Compare(std::string("agent_") + name + suffix, "req/s", kRounds,
                     [&] { return CallRate(through, target, clients); },
                     [&] { return CallRate(direct, target, clients); });
    }
  }
  a->Stop();
  (void)result.Recv();
  return 0;
}
