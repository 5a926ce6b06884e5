// The reverse proxy over a local engine socket against the stand-in engine
// directly (/_ping and a 100-container containers/json rates), and 1 GiB through a port
// forward against a direct loopback connection, in the same run,
// alternately.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <vector>

#include "agent/pkg/tunnel/tunnel.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "agent/pkg/velkor/ports.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"
#include "bench/support/bench.h"
#include "bench/support/clients.h"

namespace {

namespace es = testing::engineserver;
namespace velkor = agent::velkor;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kWorkers = 4;
constexpr int kCallsPerWorker = 1500;
constexpr int64_t kCopyBytes = int64_t{1} << 30;
constexpr int kCopyRounds = 9;

base::http::Client UnixClient(const std::string& path) { return bench::UnixClient(path, kWorkers); }

// Calls per second with kWorkers clients at once.
double CallRate(const base::http::Client& c, const std::string& target) {
  auto start = Clock::now();
  base::WaitGroup wg;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWorkers; ++w) {
    wg.Go([&] {
      for (int i = 0; i < kCallsPerWorker; ++i) {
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
  if (failures) std::fprintf(stderr, "bench_revproxy: %d calls failed\n", failures.load());
  return kWorkers * kCallsPerWorker / secs;
}

// What the sink saw of one connection: the bytes, and when its end came.
struct SinkEnd {
  int64_t bytes = 0;
  Clock::time_point at;
};

// MB/s of kCopyBytes written to a sink at addr, timed until the sink has
// read the last byte, so a forward that ends before the sink drains what
// it buffered gains nothing. The sink then answers "done" (which a forward
// that ends at the first end does not pass on); the answer is read to the
// end either way.
double CopyRate(const std::string& addr, const base::Chan<SinkEnd>& ends) {
  auto c = base::net::DialTCP(base::Background(), addr);
  if (!c) return 0;
  std::string buf(256 * 1024, 'x');
  auto start = Clock::now();
  for (int64_t left = kCopyBytes; left > 0; left -= static_cast<int64_t>(buf.size())) {
    if (!(*c)->Write(buf.data(), buf.size())) return 0;
  }
  (void)(*c)->CloseWrite();
  (void)base::ReadAll(**c);
  (*c)->Close().Ignore();
  std::optional<SinkEnd> end;
  base::Select(base::OnRecv(ends, [&](std::optional<SinkEnd> e) { end = e; }),
               base::OnRecv(base::RealClock().After(std::chrono::minutes(1))));
  if (!end || end->bytes != kCopyBytes) {
    std::fprintf(stderr, "bench_revproxy: the sink got %lld of %lld bytes through %s\n",
                 static_cast<long long>(end ? end->bytes : -1), static_cast<long long>(kCopyBytes), addr.c_str());
    return 0;
  }
  double secs = std::chrono::duration<double>(end->at - start).count();
  return kCopyBytes / 1e6 / secs;
}

using bench::Median;

using bench::Report;

}  // namespace

int main() {
  auto srv = es::Server::StartUnix();
  if (!srv) {
    std::fprintf(stderr, "bench_revproxy: %s\n", srv.error().Message().c_str());
    return 1;
  }
  auto engine = es::Engine::Install(**srv);
  for (int i = 0; i < 100; ++i) engine->AddContainer({.image = "redis:7", .state = "running"});

  auto dialer = agent::tunnel::NewLocalVelkorDialer((*srv)->Host());
  if (!dialer) return 1;
  testing::support::TempDir dir("bench_revproxy");
  base::http::Server agent(velkor::NewAPIProxy(base::Background(), *dialer, "lease-bench", agent::logs::Slog()));
  auto l = base::net::ListenUnix(dir.Path("agent.sock"));
  if (!l) return 1;
  auto serving = base::Go([&agent, l = *l] { agent.Serve(l).Ignore(); });
  auto direct = UnixClient((*srv)->Address());
  auto through = UnixClient(dir.Path("agent.sock"));

  // A sink on loopback that reads everything, tells when it has, and
  // answers "done".
  auto sink_ends = base::MakeChan<SinkEnd>(4);
  auto sink = base::net::ListenTCP("127.0.0.1:0");
  if (!sink) return 1;
  auto sinking = base::Go([s = *sink, sink_ends] {
    while (auto c = s->Accept(base::Background())) {
      base::Go([c = *c, sink_ends] {
        std::string buf(256 * 1024, '\0');
        SinkEnd end;
        while (auto n = c->Read(buf.data(), buf.size())) end.bytes += static_cast<int64_t>(*n);
        end.at = Clock::now();
        (void)sink_ends.TrySend(end);
        (void)c->Write(std::string_view("done"));
        c->Close().Ignore();
      });
    }
  });
  std::string sink_addr = (*sink)->Address();
  int sink_port = std::stoi(sink_addr.substr(sink_addr.rfind(':') + 1));
  // The forward dials the sink directly, as the worker's SSH server would.
  auto ports = velkor::NewPortsManager(base::net::DefaultDialer(), "127.0.0.1", nullptr);
  auto [pctx, pcancel] = base::WithCancel(base::Background());
  auto local = ports->ProxyPort(pctx, "bench", static_cast<uint16_t>(sink_port));
  if (!local) {
    std::fprintf(stderr, "bench_revproxy: %s\n", local.error().Message().c_str());
    return 1;
  }
  std::string fwd_addr = "127.0.0.1:" + std::to_string(*local);

  auto stop = [&] {
    pcancel();
    ports->Stop();
    (*sink)->Close().Ignore();
    sinking.Wait();
    agent.Close().Ignore();
    serving.Wait();
  };
  if (const char* side = std::getenv("PROFILE_LIST")) {
    // A profiling run (strace -c, callgrind): containers/json calls from
    // one side only, after one warming round.
    const auto& c = std::string(side) == "direct" ? direct : through;
    (void)CallRate(c, "/v1.44/containers/json");
    double rate = CallRate(c, "/v1.44/containers/json");
    std::printf("profiled %d containers/json calls %s: %.4g calls/s\n", 2 * kWorkers * kCallsPerWorker, side, rate);
    stop();
    return 0;
  }
  std::vector<double> ping_p, ping_d, list_p, list_d;
  (void)CallRate(direct, "/_ping");
  (void)CallRate(through, "/_ping");
  // Each side goes first in every other round.
  for (int r = 0; r < kRounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool proxied = (side + r) % 2;
      (proxied ? ping_p : ping_d).push_back(CallRate(proxied ? through : direct, "/_ping"));
    }
    for (int side = 0; side < 2; ++side) {
      bool proxied = (side + r) % 2;
      (proxied ? list_p : list_d).push_back(CallRate(proxied ? through : direct, "/v1.44/containers/json"));
    }
  }
  Report("revproxy_ping", ping_p, ping_d, "calls/s");
  Report("revproxy_containers_json", list_p, list_d, "calls/s");
  // One copy each first (the forward's first dial, both sides' buffers
  // growing), then rounds of their own in alternating order, so a change
  // in the machine's load during a round favours neither side.
  (void)CopyRate(sink_addr, sink_ends);
  (void)CopyRate(fwd_addr, sink_ends);
  bench::Compare("revproxy_port_forward_1GiB", "MB/s", kCopyRounds, [&] { return CopyRate(fwd_addr, sink_ends); },
                 [&] { return CopyRate(sink_addr, sink_ends); });
  stop();
  return 0;
}
