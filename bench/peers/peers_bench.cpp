// The agent (local runtime, its whole chain, built as the desktop program
// builds it) against the proxies a user could put in its place, socat,
// nginx (upstream keep-alive) and haproxy (http mode), each in a process of
// its own on loopback TCP in front of the same stand-in engine socket:
// pings, a list of 100 containers, the image list and a 1 GiB stream, from
// 1 and 16 keep-alive clients, the systems taking turns in every round (in
// a rotating order). Only correct answers count (status 200, the whole
// body); a system with any failed call is "failed" on its line and is never
// the best peer. Each call and client count gives
//
//   BENCH peers_<call>_<n>_client(s) ratio=<agent/best peer> ... unit=req/s
//   BENCH peers_<call>_<n>_client(s)_ceiling ratio=<agent/engine> ... unit=req/s
//   BENCH peers_cpu_<call>_<n>_client(s)_<peer> ratio=<agent/peer> ... unit=us/call
//
// (the stream in MB/s and ms of CPU per GiB). The ceiling is the same
// client straight on the engine's socket in the same rounds: the clients
// and the engine share this process, and a ratio near 1 there says that
// their process, not the system in between, set the pace. The CPU is that
// of the system's whole process group over the measured calls (beside it,
// on a line of its own, the run-queue waits and sleeps per call). After the
// calls, once every connection is closed, each system's CPU while idle
// over 30 s:
//
//   BENCH peers_idle_cpu ratio=<agent/nginx> project=<agent> baseline=<nginx> unit=us/s
//
// Then bursts, the agent against nginx (haproxy on the comment line):
// 200 clients each opening a connection at once and making 50 keep-alive
// pings, and 1000 idle connections each making one ping at the same
// moment; the p99 of each connection's first call and the most threads the
// system ran meanwhile (sampled from /proc):
//
//   BENCH peers_first_call_p99_<200_clients|1000_idle> ratio=<agent/nginx> ... unit=ms
//   BENCH peers_burst_threads_<200_clients|1000_idle> ratio=<agent/nginx> ... unit=threads
//
// The stand-in cloud is its program (qv-standin-cloud) in a process of its
// own, so its work is not charged to the agent. The peers get their
// configuration files in the benchmark's temporary folder and are killed
// however the benchmark ends (processes.h). With PEERS_LOAD=1 a stress-ng
// CPU load fills every core during the measurements, the names end in
// "_loaded" and no idle or burst line is given. PEERS_ONLY=<call> (ping,
// containers_json, images_json, stream, burst) and PEERS_CLIENTS=<n> narrow a
// run, for profiling, PEERS_IDLE=<seconds> sets the idle sample;
// PEERS_HOLD=<seconds> waits that long before the calls, for attaching
// strace or perf (the groups' ids are printed first).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/state/agent_lock.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/settings.h"
#include "agent/pkg/velkor/apiproxy.h"
#include "base/http/client.h"
#include "base/net/dial.h"
#include "base/task.h"
#include "bench/peers/burst.h"
#include "bench/peers/processes.h"
#include "bench/support/bench.h"
#include "bench/support/clients.h"
#include "desktop/pkg/ui/agent/agent.h"
#include "testing/engineserver/engine.h"
#include "testing/support/tempdir.h"

namespace {

namespace es = testing::engineserver;
namespace peers = bench::peers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = bench::kMinRounds;
constexpr int kStreamRounds = bench::kMinRounds;
constexpr int64_t kStreamBytes = int64_t{1} << 30;  // per measurement, shared by the clients
constexpr int kContainers = 100;
constexpr int kImages = 25;
// The idle sample: long enough that a timer with a period of many seconds
// is caught (PEERS_IDLE=<seconds> changes it, 0 leaves it out).
constexpr int kIdleSeconds = 30;

struct Call {
  std::string name;
  std::string target;
  int calls;  // per measurement, shared by the clients
  bool stream = false;
};

using bench::TcpClient;
using bench::UnixClient;

// Reads a body to its end without keeping it; false on a read error.
bool Drain(base::Reader& body, int64_t* bytes) {
  static thread_local std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return base::Is(n.error(), base::ErrEOF());
    *bytes += static_cast<int64_t>(*n);
  }
}

struct Measure {
  double rate = 0;   // of correct answers only
  int failures = 0;  // calls that failed, gave another status or a cut body
};

// Correct answers per second of `clients` tasks at once sharing `calls`
// calls of target; for a stream, MB per second of `clients` streams that
// share kStreamBytes, a stream counting only when it came whole.
Measure Rate(const base::http::Client& c, const Call& call, int clients) {
  std::atomic<int> left{call.stream ? clients : call.calls}, failures{0}, good{0};
  std::atomic<int64_t> bytes{0};
  std::string url = "http://localhost" + call.target;
  const int64_t stream_bytes = kStreamBytes / clients;
  if (call.stream) url += "?bytes=" + std::to_string(stream_bytes);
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
        bool whole = Drain(*(*resp)->body, &got) && got > 0 && (!call.stream || got == stream_bytes);
        (*resp)->body->Close().Ignore();
        if (!whole) {
          ++failures;
          continue;
        }
        ++good;
        bytes += got;
      }
    });
  }
  wg.Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Measure m;
  m.failures = failures.load();
  m.rate = call.stream ? static_cast<double>(bytes.load()) / 1e6 / secs : good.load() / secs;
  return m;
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

// The stand-in cloud's lines (`export 'NAME=value'`), as its program
// prints them for a user's shell.
std::map<std::string, std::string> ReadCloudEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    const std::string head = "export '";
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + 1 || line.back() != '\'') continue;
    std::string kv = line.substr(head.size(), line.size() - head.size() - 1);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The agent's process: `self --agent <engine host> <folder> <cloud env>`.
// The agent is the one the desktop program starts (its middlewares, its
// sign-in chain from the stored token, its lock), pointed at the stand-in
// cloud of another process the way a user points the program at it: the
// cloud's variables, and its properties file in the agent's home. Prints
// the agent's address once engine calls reach the local engine through
// it, then serves until its standard input ends.
int RunAgent(const std::string& engine_host, const std::string& folder, const std::string& cloud_env) {
  ::signal(SIGPIPE, SIG_IGN);
  // The idle burst holds a thousand connections.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const auto env = ReadCloudEnv(cloud_env);
  auto var = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  if (var("QX_CLOUD_TOKEN").empty()) {
    std::fprintf(stderr, "no cloud token in %s\n", cloud_env.c_str());
    return 1;
  }
  auto ts = agent::token::CurrentSettings();
  ts.auth_url = var("QX_DESKTOP_AUTH_URL");
  ts.web_url = var("QX_DESKTOP_WEB_URL");
  ts.api_url = var("QX_DESKTOP_API_URL");
  ts.hub_url = var("QX_DESKTOP_HUB_URL");
  ts.index_url = var("QX_DESKTOP_HUB_INDEX_URL");
  ts.user_client_id = var("QX_DESKTOP_USER_CLIENT_ID");
  ts.service_client_id = var("QX_DESKTOP_SERVICE_CLIENT_ID");
  agent::token::SetSettings(ts);
  auto analytics = agent::reporting::DefaultAnalyticsSettings();
  analytics.token.clear();  // usage events off, as the cloud's variables say
  agent::reporting::SetAnalyticsSettings(analytics);

  auto cfg = agent::config::NewWithOpts({agent::config::WithFolders(folder + "/home", folder + "/config")});
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto store = agent::state::NewStore({agent::state::WithDir(folder + "/state")});
  auto parsed = agent::token::ParseCloudToken(var("QX_CLOUD_TOKEN"));
  if (!parsed.ok) {
    std::fprintf(stderr, "the cloud's token does not parse\n");
    return 1;
  }
  store->SaveAuthInfo(parsed.prefix, parsed.token);

  namespace ui = desktop::ui::agent;
  ui::Options o;
  o.tokenSettings = ts;
  o.address = "tcp://127.0.0.1:0";
  o.stateDir = folder + "/agent-state";
  o.lock = [d = folder + "/cache"] { return agent::state::NewLockAtLocation(d, agent::state::kLockFileName); };
  o.notify = [](const std::string&) { return base::Error(); };
  auto started = ui::StartAgent(ui::WithStartID(base::Background(), ui::NewStartID()), agent::logs::Slog(), *cfg,
                                store, std::move(o));
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto p = *started;
  p->Instance()->SwitchTo("local", "bench", engine_host);
  const std::string hostport = p->Addr.substr(p->Addr.find("://") + 3);
  int port = std::atoi(hostport.substr(hostport.rfind(':') + 1).c_str());
  bool local = false;
  {
    auto probe = TcpClient(port, 1);
    for (int i = 0; i < 3000 && !local; ++i) {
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
  p->Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  (void)p->Wait(ctx);
  cancel();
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


// The figure of a line: its value, or "failed" when any call failed.
std::string Figure(double v, int failures) {
  if (failures > 0) return "failed";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

// One BENCH line of paired rounds whose figures may have failed: a failed
// side makes the ratio "failed" too.
void PrintLine(const std::string& name, const std::vector<double>& project, int project_failures,
               const std::vector<double>& baseline, int baseline_failures, const std::string& unit) {
  if (project_failures == 0 && baseline_failures == 0) return bench::Report(name, project, baseline, unit);
  std::printf("BENCH %s ratio=failed project=%s baseline=%s unit=%s\n", name.c_str(),
              Figure(bench::Median(project), project_failures).c_str(),
              Figure(bench::Median(baseline), baseline_failures).c_str(), unit.c_str());
  std::fflush(stdout);
}

// New connections opening at once, and idle ones all called at once: the
// first call's p99 and the threads under the burst, the agent against
// nginx (with haproxy beside them on the comment line), taking turns.
void Bursts(const std::vector<System>& systems) {
  struct Kind {
    std::string name;
    std::function<peers::Burst(const System&)> run;
  };
  const std::vector<Kind> kinds = {
      {"200_clients", [](const System& s) { return peers::NewConnections(s.port, *s.proc, 200, 50); }},
      {"1000_idle", [](const System& s) { return peers::IdleConnections(s.port, *s.proc, 1000); }},
  };
  const std::vector<size_t> who = {0, 2, 3};  // agent, nginx, haproxy
  for (const auto& kind : kinds) {
    std::vector<std::vector<double>> p99(who.size()), peak(who.size()), later(who.size()), worst(who.size()),
        after(who.size());
    std::vector<int> failures(who.size(), 0), before(who.size(), 0);
    for (int r = 0; r < bench::kMinRounds; ++r) {
      for (size_t k = 0; k < who.size(); ++k) {
        size_t j = (static_cast<size_t>(r) + k) % who.size();
        peers::Burst b = kind.run(systems[who[j]]);
        p99[j].push_back(b.first_p99_ms);
        worst[j].push_back(b.first_max_ms);
        later[j].push_back(b.later_p99_ms);
        peak[j].push_back(b.threads_peak);
        after[j].push_back(b.threads_after);
        before[j] = b.threads_before;
        failures[j] += b.failures;
      }
    }
    std::printf("# burst %s: first-call p99 ms / max ms / later p99 ms / threads before, peak, 1 s after:",
                kind.name.c_str());
    for (size_t j = 0; j < who.size(); ++j)
      std::printf(" %s=%.3g/%.3g/%.3g/%d,%.0f,%.0f", systems[who[j]].name.c_str(), bench::Median(p99[j]),
                  bench::Median(worst[j]), bench::Median(later[j]), before[j], bench::Median(peak[j]),
                  bench::Median(after[j]));
    std::printf("; failed calls:");
    for (size_t j = 0; j < who.size(); ++j) std::printf(" %s=%d", systems[who[j]].name.c_str(), failures[j]);
    std::printf("\n");
    PrintLine("peers_first_call_p99_" + kind.name, p99[0], failures[0], p99[1], failures[1], "ms");
    PrintLine("peers_burst_threads_" + kind.name, peak[0], failures[0], peak[1], failures[1], "threads");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--guard") == 0) return peers::RunGuard(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--agent") == 0) return RunAgent(argv[2], argv[3], argv[4]);
  ::signal(SIGPIPE, SIG_IGN);
  // The idle burst's clients hold a thousand connections, and the peers
  // started below, which inherit the limit, as many.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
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
  const int idle_seconds = Env("PEERS_IDLE").empty() ? kIdleSeconds : std::atoi(Env("PEERS_IDLE").c_str());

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

  // The stand-in cloud, in a process of its own so its work is not the
  // agent's: the program a user runs, writing its properties file into the
  // agent's home.
  auto cloud = peers::Process::Start(guard, {QV_STANDIN_CLOUD, dir.Path("agent/home")}, dir.Path("cloud.log"), true);
  std::string cloud_env;
  for (auto until = Clock::now() + 60s; cloud && Clock::now() < until;) {
    std::string line = cloud->ReadLine(1000);
    cloud_env += line.empty() ? "" : line + "\n";
    if (line.rfind("export 'QX_CLOUD_TOKEN=", 0) == 0) break;
    if (!cloud->Running()) break;
  }
  if (cloud_env.find("QX_CLOUD_TOKEN=") == std::string::npos) {
    std::fprintf(stderr, "bench_peers: the stand-in cloud did not start; its log is in %s\n",
                 dir.Path("cloud.log").c_str());
    return 1;
  }
  const std::string cloud_env_file = dir.Write("cloud.env", cloud_env);

  // The systems measured in turn; the last is no system in between: the
  // same client straight to the engine's socket, the ceiling of the run.
  std::vector<System> systems(5);
  systems[0].name = "agent";
  systems[0].proc = peers::Process::Start(guard, {self, "--agent", (*srv)->Host(), dir.Path("agent"), cloud_env_file},
                                          dir.Path("agent.log"), true);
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
  systems[4].name = "engine";
  const size_t kPeers = 4;    // systems[1..3] are the peers
  const size_t kDirect = 4;   // systems[4]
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
  for (auto& s : systems)
    if (s.proc) std::printf(" %s=%d", s.name.c_str(), s.proc->pid());
  std::printf(" cloud=%d\n", cloud->pid());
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
    for (size_t i = 0; i < kDirect; ++i) cs.push_back(TcpClient(systems[i].port, clients));
    cs.push_back(UnixClient(sock, clients));
    for (const auto& call : calls) {
      if (!only.empty() && only != call.name) continue;
      const size_t n = systems.size();
      std::vector<std::vector<double>> rates(n), cpu(n), waits(n), sleeps(n);
      std::vector<int> failures(n, 0);
      // A short first pass opens every client's connections.
      Call warm = call;
      warm.calls = std::max(call.calls / 10, clients * 4);
      if (!call.stream)
        for (size_t i = 0; i < n; ++i) failures[i] += Rate(cs[i], warm, clients).failures;
      int rounds = call.stream ? kStreamRounds : kRounds;
      for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < n; ++k) {
          size_t i = (static_cast<size_t>(r) + k) % n;
          peers::Process* proc = systems[i].proc.get();
          auto s0 = proc ? proc->SchedStats() : peers::Process::Sched{};
          double c0 = proc ? proc->CpuNanos() : 0;
          Measure m = Rate(cs[i], call, clients);
          double c1 = proc ? proc->CpuNanos() : 0;
          auto s1 = proc ? proc->SchedStats() : peers::Process::Sched{};
          (*srv)->ClearRequests();
          rates[i].push_back(m.rate);
          failures[i] += m.failures;
          double per = call.stream ? clients : call.calls;
          waits[i].push_back((s1.wait_ns - s0.wait_ns) / 1e3 / per);
          sleeps[i].push_back((s1.sleeps - s0.sleeps) / per);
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
      // The best peer: the fastest of those with no failed call.
      size_t best = 0;
      for (size_t i = 1; i < kPeers; ++i)
        if (failures[i] == 0 && (best == 0 || rate[i] > rate[best])) best = i;
      const std::string unit = call.stream ? "MB/s" : "req/s";
      const std::string cpu_unit = call.stream ? "ms/GiB" : "us/call";
      std::printf("# %s%s%s %s:", call.name.c_str(), suffix.c_str(), tail.c_str(), unit.c_str());
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%.4g", systems[i].name.c_str(), rate[i]);
      std::printf("; failed calls:");
      for (size_t i = 0; i < n; ++i) std::printf(" %s=%d", systems[i].name.c_str(), failures[i]);
      std::printf("; %s:", cpu_unit.c_str());
      for (size_t i = 0; i < kPeers; ++i) std::printf(" %s=%.4g", systems[i].name.c_str(), us[i]);
      // Per call (per stream): time the system's threads waited for a
      // processor once woken, and the times they went to sleep.
      std::printf("; run-queue wait us:");
      for (size_t i = 0; i < kPeers; ++i) std::printf(" %s=%.3g", systems[i].name.c_str(), bench::Median(waits[i]));
      std::printf("; sleeps:");
      for (size_t i = 0; i < kPeers; ++i) std::printf(" %s=%.3g", systems[i].name.c_str(), bench::Median(sleeps[i]));
      std::printf("; best peer %s\n", best ? systems[best].name.c_str() : "none (every peer failed)");
      const std::string line = "peers_" + call.name + suffix + tail;
      PrintLine(line, rates[0], failures[0], best ? rates[best] : rates[0], best ? 0 : 1, unit);
      // The same client straight to the engine: what no system in between
      // can beat, so a shared bottleneck pressing every ratio towards 1
      // shows as a ratio near 1 here too.
      PrintLine(line + "_ceiling", rates[0], failures[0], rates[kDirect], failures[kDirect], unit);
      for (size_t i = 1; i < kPeers; ++i)
        PrintLine("peers_cpu_" + call.name + suffix + tail + "_" + systems[i].name, cpu[0], failures[0], cpu[i],
                  failures[i], cpu_unit);
    }
    for (auto& c : cs) c.CloseIdleConnections();
  }
  load.reset();
  if (!loaded && (only.empty() || only == "burst")) Bursts(systems);
  // Idle: every client's connections closed, a moment after the last call
  // (the agent's start-up work, such as its file sync clean-up, long
  // done), over long enough a time that a timer with a long period shows.
  // The aim for the agent is under 1 ms of CPU per second; nginx beside it.
  if (!loaded && idle_seconds > 0) {
    std::this_thread::sleep_for(1s);
    // The systems idle side by side: the rounds are consecutive slices of
    // the sample.
    std::vector<std::vector<double>> us(kPeers);
    const auto slice = std::chrono::milliseconds(idle_seconds * 1000 / bench::kMinRounds);
    for (int r = 0; r < bench::kMinRounds; ++r) {
      std::vector<double> before;
      for (size_t i = 0; i < kPeers; ++i) before.push_back(systems[i].proc->CpuNanos());
      auto t0 = Clock::now();
      std::this_thread::sleep_for(slice);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      for (size_t i = 0; i < kPeers; ++i) us[i].push_back((systems[i].proc->CpuNanos() - before[i]) / 1e3 / secs);
    }
    std::printf("# idle CPU us/s over %d s:", idle_seconds);
    for (size_t i = 0; i < kPeers; ++i) std::printf(" %s=%.1f", systems[i].name.c_str(), bench::Median(us[i]));
    std::printf("; aim for the agent: under 1000\n");
    bench::Report("peers_idle_cpu", us[0], us[2], "us/s");
  }
  for (auto it = systems.rbegin(); it != systems.rend(); ++it) it->proc.reset();
  cloud.reset();
  return 0;
}
