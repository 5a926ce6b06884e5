// The agent (local runtime, its whole chain) against the proxies a user
// could put in its place, socat, nginx (upstream keep-alive) and haproxy
// (http mode), each in a process of its own on loopback TCP in front of the
// same stand-in engine socket: pings, a list of 100 containers, the image
// list and a 1 GiB stream, from 1 and 16 keep-alive clients, the four
// systems taking turns in every round (in a rotating order). Each call and
// client count gives
//
//   BENCH peers_<call>_<n>_client(s) ratio=<agent/best peer> ... unit=req/s
//   BENCH peers_cpu_<call>_<n>_client(s)_<peer> ratio=<agent/peer> ... unit=us/call
//
// (the stream in MB/s and ms of CPU per GiB), the CPU being that of the
// system's whole process group over the measured calls (beside it, on a
// line of its own, the run-queue waits and sleeps per call). After the
// calls, once every connection is closed, each system's CPU while idle:
//
//   BENCH peers_idle_cpu ratio=<1000/agent> project=<agent> baseline=<nginx> unit=us/s
//
// whose ratio is the aim (under 1 ms per second) over the agent's figure,
// 1 or more when met, nginx's figure beside it.
//
// The peers get their configuration files in the benchmark's temporary
// folder and are killed however the benchmark ends (processes.h). With
// PEERS_LOAD=1 a stress-ng CPU load fills every core during the
// measurements and the names end in "_loaded". PEERS_ONLY=<call> (ping,
// containers_json, images_json, stream) and PEERS_CLIENTS=<n> narrow a
// run, for profiling; PEERS_HOLD=<seconds> waits that long before the
// calls, for attaching strace or perf (the groups' ids are printed first).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "bench/peers/processes.h"
#include "bench/support/bench.h"
#include "testing/cloud/agent_peers.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace {

namespace es = testing::engineserver;
namespace peers = bench::peers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kStreamRounds = 3;
constexpr int64_t kStreamBytes = int64_t{1} << 30;  // per measurement, shared by the clients
constexpr int kContainers = 100;
constexpr int kImages = 25;

struct Call {
  std::string name;
  std::string target;
  int calls;  // per measurement, shared by the clients
  bool stream = false;
};

base::http::Client TcpClient(int port, int clients) {
  base::http::TransportOptions o;
  std::string hostport = "127.0.0.1:" + std::to_string(port);
  o.dial = [hostport](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialTCP(ctx, hostport);
  };
  o.max_idle_conns_per_host = clients * 2;
  return base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
}

// Reads a body to its end without keeping it; false on a read error.
bool Drain(base::Reader& body, int64_t* bytes) {
  static thread_local std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return base::Is(n.error(), base::ErrEOF());
    *bytes += static_cast<int64_t>(*n);
  }
}

// Calls per second of `clients` tasks at once sharing `calls` calls of
// target; for a stream, MB per second of `clients` streams that share
// kStreamBytes.
double Rate(const base::http::Client& c, const Call& call, int clients) {
  std::atomic<int> left{call.stream ? clients : call.calls}, failures{0};
  std::atomic<int64_t> bytes{0};
  std::string url = "http://localhost" + call.target;
  if (call.stream) url += "?bytes=" + std::to_string(kStreamBytes / clients);
  auto start = Clock::now();
  base::WaitGroup wg;
  for (int w = 0; w < clients; ++w) {
    wg.Go([&] {
      while (left.fetch_sub(1) > 0) {
        auto resp = c.Get(base::Background(), url);
        if (!resp || (*resp)->status != 200) {
          ++failures;
          if (resp) (*resp)->body->Close().Ignore();
          continue;
        }
        int64_t got = 0;
        if (!Drain(*(*resp)->body, &got)) ++failures;
        bytes += got;
        (*resp)->body->Close().Ignore();
      }
    });
  }
  wg.Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "bench_peers: %d failed calls to %s\n", failures.load(), call.target.c_str());
  return call.stream ? static_cast<double>(bytes.load()) / 1e6 / secs : call.calls / secs;
}

std::string ImagesJSON() {
  std::string out = "[";
  for (int i = 0; i < kImages; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", 0x5eed0000 + i);
    std::string name = "registry.example/team/service-" + std::to_string(i);
    if (i) out += ",";
    out += R"({"Containers":-1,"Created":17000)" + std::to_string(10000 + i) + R"(,"Id":"sha256:)" + id +
           R"(","Labels":{"org.opencontainers.image.source":"https://git.example/team/service-)" +
           std::to_string(i) + R"(","org.opencontainers.image.version":"1.)" + std::to_string(i) +
           R"(.0"},"ParentId":"","RepoDigests":[")" + name + "@sha256:" + id + R"("],"RepoTags":[")" + name +
           R"(:latest"],"SharedSize":-1,"Size":)" + std::to_string(50'000'000 + i * 1'000'003) +
           R"(,"VirtualSize":)" + std::to_string(50'000'000 + i * 1'000'003) + "}";
  }
  return out + "]\n";
}

// The agent's process: `self --agent <engine host> <folder>`. Prints the
// agent's address once engine calls reach the local engine through it,
// then serves until its standard input ends.
int RunAgent(const std::string& engine_host, const std::string& folder) {
  ::signal(SIGPIPE, SIG_IGN);
  auto cloud = testing::cloud::AgentPeers::Start();
  if (!cloud) {
    std::fprintf(stderr, "cloud peers: %s\n", cloud.error().Message().c_str());
    return 1;
  }
  auto cfg = agent::config::NewWithOpts({agent::config::WithFolders(folder + "/home", folder + "/config")});
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  (*cfg)->Override((*cloud)->Overrides());
  auto keys = agent::tunnel::NewKeyPair();
  auto a = agent::agent::New({agent::agent::WithConfig(*cfg),
                              agent::agent::WithStore(agent::state::NewStore({agent::state::WithEphemeralStorage()})),
                              agent::agent::WithTokenSource((*cloud)->Source((*cloud)->ServiceToken("rt", "svc|b"))),
                              agent::agent::WithKeys(*keys), agent::agent::WithLogger(agent::logs::Slog()),
                              agent::agent::WithAddress("tcp://127.0.0.1:0"),
                              agent::agent::WithStateDir(folder + "/state")});
  auto url = a->Start();
  if (!url) {
    std::fprintf(stderr, "start: %s\n", url.error().Message().c_str());
    return 1;
  }
  auto done = base::MakeChan<base::Error>(1);
  base::Go([a, done] {
    auto v = a->Done().Recv();
    done.Send(v ? *v : base::Error()).Ignore();
  });
  a->SwitchTo("local", "bench", engine_host);
  std::string hostport = url->substr(url->find("://") + 3);
  int port = std::atoi(hostport.substr(hostport.rfind(':') + 1).c_str());
  bool local = false;
  {
    auto probe = TcpClient(port, 1);
    for (int i = 0; i < 1000 && !local; ++i) {
      auto resp = probe.Get(base::Background(), "http://localhost/containers/json");
      local = resp && !(*resp)->header.Get(agent::velkor::kLeaseIDHeader).empty();
      if (resp) {
        (void)base::ReadAll(*(*resp)->body);
        (*resp)->body->Close().Ignore();
      }
      if (!local) std::this_thread::sleep_for(10ms);
    }
    probe.CloseIdleConnections();
  }
  if (!local) {
    std::fprintf(stderr, "the agent never reached the local engine\n");
    return 1;
  }
  std::printf("agent-port %d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  a->Stop();
  (void)base::Select(base::OnRecv(done, [](auto) {}), base::OnRecv(base::RealClock().After(5s), [](auto) {}));
  std::fflush(stdout);
  ::_exit(0);
}

struct System {
  std::string name;
  std::unique_ptr<peers::Process> proc;
  int port = 0;
};

// Starts a peer listening on a free port: make(port) gives its arguments.
// A port taken between the look-up and the peer's bind is tried again.
bool StartPeer(peers::Guard& guard, const testing::support::TempDir& dir, System& s,
               const std::function<std::vector<std::string>(int)>& make) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = peers::FreePort();
    s.proc = peers::Process::Start(guard, make(port), dir.Path(s.name + ".log"));
    if (s.proc && peers::WaitListening(*s.proc, port, 10'000)) {
      s.port = port;
      return true;
    }
    s.proc.reset();
  }
  std::fprintf(stderr, "bench_peers: %s did not start; see its log:\n", s.name.c_str());
  std::string log = dir.Path(s.name + ".log");
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fwrite(buf, 1, n, stderr);
    std::fclose(f);
  }
  return false;
}

std::string NginxConf(const testing::support::TempDir& dir, const std::string& engine, int port) {
  std::string d = dir.path();
  // Running as root, nginx would switch its workers to a user that cannot
  // open the engine socket in the benchmark's private folder.
  std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  return user + "worker_processes auto;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/nginx.log warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + d + "/nginx-body;\n"
         "  proxy_temp_path " + d + "/nginx-proxy;\n"
         "  fastcgi_temp_path " + d + "/nginx-fastcgi;\n"
         "  uwsgi_temp_path " + d + "/nginx-uwsgi;\n"
         "  scgi_temp_path " + d + "/nginx-scgi;\n"
         "  upstream engine { server unix:" + engine + "; keepalive 64; }\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    location / {\n"
         "      proxy_pass http://engine;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         // Engine answers stream (logs, events, attach): they pass through
         // as they come, as through the agent, with its 32 KiB buffer.
         "      proxy_buffering off;\n"
         "      proxy_request_buffering off;\n"
         "      proxy_buffer_size 32k;\n"
         "      proxy_buffers 4 32k;\n"
         "      client_max_body_size 0;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

std::string HaproxyConf(const std::string& engine, int port) {
  return "global\n"
         "  pidfile /dev/null\n"
         "defaults\n"
         "  mode http\n"
         "  option http-keep-alive\n"
         "  timeout connect 5s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "frontend agent_peer\n"
         "  bind 127.0.0.1:" + std::to_string(port) + "\n"
         "  default_backend engine\n"
         "backend engine\n"
         "  http-reuse always\n"
         "  server engine " + engine + "\n";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--guard") == 0) return peers::RunGuard(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--agent") == 0) return RunAgent(argv[2], argv[3]);
  ::signal(SIGPIPE, SIG_IGN);
  std::string self = "/proc/self/exe";
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, static_cast<size_t>(n));
  }
  const bool loaded = Env("PEERS_LOAD") == "1";
  const std::string only = Env("PEERS_ONLY");
  const int only_clients = std::atoi(Env("PEERS_CLIENTS").c_str());
  const int hold = std::atoi(Env("PEERS_HOLD").c_str());

  testing::support::TempDir dir("bench_peers");
  peers::Guard guard(self, dir.path());

  auto srv = es::Server::StartUnix();
  if (!srv) {
    std::fprintf(stderr, "bench_peers: %s\n", srv.error().Message().c_str());
    return 1;
  }
  auto engine = es::Engine::Install(**srv);
  for (int i = 0; i < kContainers; ++i)
    engine->AddContainer({.name = "c" + std::to_string(i), .image = "nginx", .state = i % 4 ? "running" : "exited"});
  (*srv)->Reply("GET", "/images/json", es::JSON(200, ImagesJSON()));
  (*srv)->HandleStreaming("GET", "/images/{name}/get", [](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string q = r.url.Query().Get("bytes");
    int64_t left = 0;
    std::from_chars(q.data(), q.data() + q.size(), left);
    static const std::string chunk(64 * 1024, 'x');
    w.Header().Set("Content-Type", "application/x-tar");
    w.WriteHeader(200);
    while (left > 0) {
      auto n = w.Write(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(chunk.size()))));
      if (!n) return;
      left -= static_cast<int64_t>(*n);
    }
  });
  const std::string sock = (*srv)->Address();

  std::vector<System> systems(4);
  systems[0].name = "agent";
  systems[0].proc =
      peers::Process::Start(guard, {self, "--agent", (*srv)->Host(), dir.Path("agent")}, dir.Path("agent.log"), true);
  for (auto until = Clock::now() + 120s; systems[0].proc && systems[0].port <= 0 && Clock::now() < until;) {
    std::string line = systems[0].proc->ReadLine(1000);
    if (line.rfind("agent-port ", 0) == 0) systems[0].port = std::atoi(line.c_str() + 11);
    if (!systems[0].proc->Running()) break;
  }
  if (systems[0].port <= 0) {
    std::fprintf(stderr, "bench_peers: the agent did not start; its log is in %s\n", dir.Path("agent.log").c_str());
    return 1;
  }
  systems[1].name = "socat";
  systems[2].name = "nginx";
  systems[3].name = "haproxy";
  bool ok = StartPeer(guard, dir, systems[1], [&](int port) {
    return std::vector<std::string>{"/usr/bin/socat",
                                    "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
                                    "UNIX-CONNECT:" + sock};
  });
  ok = ok && StartPeer(guard, dir, systems[2], [&](int port) {
    std::string conf = dir.Write("nginx.conf", NginxConf(dir, sock, port));
    return std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path() + "/", "-e", dir.Path("nginx.log"), "-c", conf};
  });
  ok = ok && StartPeer(guard, dir, systems[3], [&](int port) {
    std::string conf = dir.Write("haproxy.cfg", HaproxyConf(sock, port));
    return std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", conf};
  });
  if (!ok) return 1;

  std::printf("# process groups:");
  for (auto& s : systems) std::printf(" %s=%d", s.name.c_str(), s.proc->pid());
  std::printf("\n");
  std::fflush(stdout);
  if (hold > 0) std::this_thread::sleep_for(std::chrono::seconds(hold));

  std::unique_ptr<peers::Process> load;
  if (loaded) {
    load = peers::Process::Start(guard, {"/usr/bin/stress-ng", "--cpu", "0", "--quiet"}, dir.Path("stress.log"));
    std::this_thread::sleep_for(1s);
  }
  const std::string tail = loaded ? "_loaded" : "";

  const std::vector<Call> calls = {
      {"ping", "/_ping", 3000},
      {"containers_json", "/v1.44/containers/json?all=1", 600},
      {"images_json", "/v1.44/images/json", 1500},
      {"stream", "/v1.44/images/bench/get", 0, true},
  };
  for (int clients : {1, 16}) {
    if (only_clients && clients != only_clients) continue;
    std::string suffix = clients == 1 ? "_1_client" : "_16_clients";
    std::vector<base::http::Client> cs;
    for (auto& s : systems) cs.push_back(TcpClient(s.port, clients));
    for (const auto& call : calls) {
      if (!only.empty() && only != call.name) continue;
      const size_t n = systems.size();
      std::vector<std::vector<double>> rates(n), cpu(n), waits(n), sleeps(n);
      // A short first pass opens every client's connections.
      Call warm = call;
      warm.calls = std::max(call.calls / 10, clients * 4);
      if (!call.stream)
        for (size_t i = 0; i < n; ++i) (void)Rate(cs[i], warm, clients);
      int rounds = call.stream ? kStreamRounds : kRounds;
      for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < n; ++k) {
          size_t i = (static_cast<size_t>(r) + k) % n;
          auto s0 = systems[i].proc->SchedStats();
          double c0 = systems[i].proc->CpuNanos();
          double rate = Rate(cs[i], call, clients);
          double c1 = systems[i].proc->CpuNanos();
          auto s1 = systems[i].proc->SchedStats();
          (*srv)->ClearRequests();
          rates[i].push_back(rate);
          double n = call.stream ? clients : call.calls;
          waits[i].push_back((s1.wait_ns - s0.wait_ns) / 1e3 / n);
          sleeps[i].push_back((s1.sleeps - s0.sleeps) / n);
          // us per call; for the stream, ms per GiB moved.
          cpu[i].push_back(call.stream ? (c1 - c0) / 1e6 / (double(kStreamBytes) / double(int64_t{1} << 30))
                                       : (c1 - c0) / 1e3 / call.calls);
        }
      }
      std::vector<double> rate(n), us(n);
      for (size_t i = 0; i < n; ++i) {
        rate[i] = bench::Median(rates[i]);
        us[i] = bench::Median(cpu[i]);
      }
      size_t best = 1;
      for (size_t i = 2; i < n; ++i)
        if (rate[i] > rate[best]) best = i;
      const std::string unit = call.stream ? "MB/s" : "req/s";
      const std::string cpu_unit = call.stream ? "ms/GiB" : "us/call";
      std::printf("# %s%s%s %s:", call.name.c_str(), suffix.c_str(), tail.c_str(), unit.c_str());
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%.4g", systems[i].name.c_str(), rate[i]);
      std::printf("; %s:", cpu_unit.c_str());
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%.4g", systems[i].name.c_str(), us[i]);
      // Per call (per stream): time the system's threads waited for a
      // processor once woken, and the times they went to sleep.
      std::printf("; run-queue wait us:");
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%.3g", systems[i].name.c_str(), bench::Median(waits[i]));
      std::printf("; sleeps:");
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%.3g", systems[i].name.c_str(), bench::Median(sleeps[i]));
      std::printf("; best peer %s\n", systems[best].name.c_str());
      bench::Print("peers_" + call.name + suffix + tail, rate[0], rate[best], unit);
      for (size_t i = 1; i < n; ++i)
        bench::Print("peers_cpu_" + call.name + suffix + tail + "_" + systems[i].name, us[0], us[i], cpu_unit);
    }
    for (auto& c : cs) c.CloseIdleConnections();
  }
  load.reset();
  // Idle: every client's connections closed, a moment after the last call
  // (the agent's start-up work, such as its file sync clean-up, long
  // done).
  {
    std::this_thread::sleep_for(1s);
    std::vector<double> before;
    for (auto& s : systems) before.push_back(s.proc->CpuNanos());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> us;
    for (size_t i = 0; i < systems.size(); ++i) us.push_back((systems[i].proc->CpuNanos() - before[i]) / 1e3 / secs);
    std::printf("# idle CPU us/s:");
    for (size_t i = 0; i < systems.size(); ++i) std::printf(" %s=%.1f", systems[i].name.c_str(), us[i]);
    std::printf("\n");
    std::printf("BENCH peers_idle_cpu ratio=%f project=%.4g baseline=%.4g unit=us/s\n", 1000.0 / std::max(us[0], 1.0),
                us[0], us[2]);
    std::fflush(stdout);
  }
  for (auto it = systems.rbegin(); it != systems.rend(); ++it) it->proc.reset();
  return 0;
}
