// The agent's chain and its reverse proxy in front of the stand-in engine
// against calling the stand-in directly, in the same run, alternately: the rate of /_ping
// answers, of /info answers (edited by a middleware) and the throughput of
// a 1 GiB streamed image load; and the pings through a relay that only
// moves bytes (bench/support/bare_relay.h), the floor of any hop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "agent/pkg/lease/routing.h"
#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/attributes.h"
#include "agent/pkg/velkor/conservation.h"
#include "agent/pkg/velkor/detached.h"
#include "agent/pkg/velkor/freeze.h"
#include "agent/pkg/velkor/fsblock.h"
#include "agent/pkg/velkor/pullerrors.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"
#include "bench/support/bare_relay.h"
#include "bench/support/bench.h"

namespace {

namespace es = testing::engineserver;
namespace velkor = agent::velkor;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = bench::kMinRounds;
constexpr int kPingWorkers = 4;
// With 4 workers this makes 6000 calls for each measured rate.
constexpr int kPingsPerWorker = 1500;
// Widened before the shift: 1073741824 bytes.
constexpr int64_t kStreamBytes = int64_t{1} << 30;

// A request body made up as it is read, so a 1 GiB upload needs no buffer of that size and no
// disk.
class GeneratedBody : public base::ReadCloser {
 public:
  explicit GeneratedBody(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return base::ErrEOF();
    // The smaller of what is left and what the caller has room for, compared as 64-bit values.
    // With 10 bytes left and a buffer of 4, the reads give 4, 4 and 2, then end of file.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 'x', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  int64_t left_;
};

base::http::Client UnixClient(const std::string& path) {
  base::http::TransportOptions o;
  o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialUnix(ctx, path);
  };
  // Room for 8 idle connections, twice the number of workers, so that each worker's connection can
  // be kept between calls.
  o.max_idle_conns_per_host = kPingWorkers * 2;
  return base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
}

// Calls of target per second with kPingWorkers clients at once.
double PingRate(const base::http::Client& c, const std::string& target = "/_ping") {
  auto start = Clock::now();
  base::WaitGroup wg;
  // Shared by all the workers, hence atomic. The workers capture it and the client by reference,
  // which holds because wg.Wait comes before the function returns.
  std::atomic<int> failures{0};
  for (int w = 0; w < kPingWorkers; ++w) {
    wg.Go([&] {
      for (int i = 0; i < kPingsPerWorker; ++i) {
        auto resp = c.Get(base::Background(), "http://engine" + target);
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
  if (failures) std::fprintf(stderr, "bench_proxy: %d calls of %s failed\n", failures.load(), target.c_str());
  // The division is in double: 6000 calls in 0.5 s give 12000 per second.
  return kPingWorkers * kPingsPerWorker / secs;
}

// MB/s of one streamed image load.
double StreamRate(const base::http::Client& c) {
  // The clock covers building the request, sending the generated body and reading the whole
  // answer.
  auto start = Clock::now();
  auto req = base::http::NewRequest(base::Background(), "POST", "http://engine/v1.44/images/load",
                                    std::make_shared<GeneratedBody>(kStreamBytes), kStreamBytes);
  if (!req) return 0;
  auto resp = c.Do(*req);
  if (!resp || (*resp)->status != 200) {
    std::fprintf(stderr, "bench_proxy: load failed\n");
    return 0;
  }
  (void)base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Decimal megabytes: 1 GiB is about 1073.7 MB, so a load taking 0.5 s gives about 2147 MB/s.
  return kStreamBytes / 1e6 / secs;
}

using bench::Median;

using bench::Report;

// kRounds rounds of project and baseline, each first in every other
// round; after runs after each side.
void Alternate(const std::function<void()>& project, const std::function<void()>& baseline,
               const std::function<void()>& after) {
  // Round 0 runs project then baseline, round 1 baseline then project, and so on, so a slow drift
  // of the machine weighs on both sides much alike. PingRate and StreamRate time themselves, which
  // keeps after out of the figures.
  for (int round = 0; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      ((side + round) % 2 == 0 ? project : baseline)();
      after();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An argument picks one benchmark ("ping", "info" or "stream"), for
  // profiling; "stream-chain" and "stream-direct" run one side of it alone.
  std::string only = argc > 1 ? argv[1] : "";
  auto srv = es::Server::StartUnix();
  if (!srv) {
    std::fprintf(stderr, "bench_proxy: %s\n", srv.error().Message().c_str());
    return 1;
  }
  auto engine = es::Engine::Install(**srv);

  auto attrs = velkor::NewCompoundCustomAttributesProvider({std::make_shared<velkor::EnvQXCProjectProvider>()});
  // The hooks passed in do next to nothing: the info edit returns its argument unchanged, the
  // freeze flag is false and its callback is empty. What is timed is therefore the cost of the
  // chain itself.
  auto chain = velkor::NewMiddlewareChain({
      agent::lease::NewRoutingContextMiddleware(1),
      velkor::NewLeaseConservationMiddleware(),
      velkor::AttributesAddingMiddleware(attrs, nullptr),
      velkor::NewErrorMiddleware(nullptr, agent::logs::Slog()),
      velkor::FreezeMiddleware(std::make_shared<std::atomic<bool>>(false), [](std::string) {}),
      velkor::NewDetachedContainersMiddleware(),
      velkor::NewInfoMiddleware([](engine::api::types::system::Info i) { return i; }),
      velkor::BlockFileSystemAccessMiddleware(agent::logs::Slog()),
  });
  auto dialer = agent::tunnel::NewLocalVelkorDialer((*srv)->Host());
  if (!dialer) {
    std::fprintf(stderr, "bench_proxy: %s\n", dialer.error().Message().c_str());
    return 1;
  }
  // Holds the sockets of the agent and of the bare relay, so it has to last as long as either is
  // in use.
  testing::support::TempDir dir("bench_proxy");
  base::http::Server agent(chain(velkor::NewAPIProxy(base::Background(), *dialer, "lease-bench", agent::logs::Slog())));
  auto l = base::net::ListenUnix(dir.Path("agent.sock"));
  if (!l) {
    std::fprintf(stderr, "bench_proxy: %s\n", l.error().Message().c_str());
    return 1;
  }
  // Serve runs in the background and refers to agent by reference, while the listener is captured
  // by value. main must therefore close the agent and wait for this task before agent goes out of
  // scope.
  auto serving = base::Go([&agent, l = *l] { agent.Serve(l).Ignore(); });

  auto direct = UnixClient((*srv)->Address());
  auto through = UnixClient(dir.Path("agent.sock"));

  std::vector<double> ping_chain, ping_direct, stream_chain, stream_direct;
  if (only.empty() || only == "ping") {
    (void)PingRate(direct);  // warm both paths: connections, first routes
    (void)PingRate(through);
    Alternate([&] { ping_chain.push_back(PingRate(through)); }, [&] { ping_direct.push_back(PingRate(direct)); },
              [&] { (*srv)->ClearRequests(); });
    Report("proxy_chain_ping", ping_chain, ping_direct, "req/s");
    // The relay fronts the same engine socket as the direct client, with nothing of the chain in
    // between.
    auto relay = bench::BareRelay::Start(dir.Path("relay.sock"), (*srv)->Address());
    if (!relay) {
      std::fprintf(stderr, "bench_proxy: cannot start the bare relay\n");
      return 1;
    }
    auto bare = UnixClient(dir.Path("relay.sock"));
    // The direct side is measured anew instead of reusing ping_direct, so that the relay is
    // compared with a baseline taken in alternation with it.
    std::vector<double> ping_bare, ping_direct_again;
    (void)PingRate(bare);
    Alternate([&] { ping_bare.push_back(PingRate(bare)); },
              [&] { ping_direct_again.push_back(PingRate(direct)); }, [&] { (*srv)->ClearRequests(); });
    Report("proxy_chain_ping_floor", ping_bare, ping_direct_again, "req/s");
  }
  if (only.empty() || only == "info") {
    // /info is answered by a middleware of the chain that edits the
    // engine's answer: the rest of the chain runs as its round tripper.
    std::vector<double> info_chain, info_direct;
    (void)PingRate(through, "/v1.44/info");
    // The same worker loop as for the pings, so each rate again comes from 6000 calls.
    Alternate([&] { info_chain.push_back(PingRate(through, "/v1.44/info")); },
              [&] { info_direct.push_back(PingRate(direct, "/v1.44/info")); }, [&] { (*srv)->ClearRequests(); });
    Report("proxy_chain_info", info_chain, info_direct, "req/s");
  }
  if (only.empty() || only == "stream") {
    // Nothing has to run between the sides here, so after is empty.
    Alternate([&] { stream_chain.push_back(StreamRate(through)); },
              [&] { stream_direct.push_back(StreamRate(direct)); }, [] {});
    Report("proxy_chain_stream_1GiB", stream_chain, stream_direct, "MB/s");
  }

  // These two are not part of a run without an argument. One side runs kRounds times in a row and
  // its median is printed, which leaves a profile free of the other side's work.
  if (only == "stream-chain" || only == "stream-direct") {
    // A reference to one of the two clients, so the connections it already holds are used.
    const auto& c = only == "stream-chain" ? through : direct;
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) rates.push_back(StreamRate(c));
    std::printf("%s %.0f MB/s\n", only.c_str(), Median(rates));
  }

  // Close comes before the wait because the task lasts as long as Serve does; waiting first would
  // block on a server still accepting.
  agent.Close().Ignore();
  serving.Wait();
  return 0;
}
