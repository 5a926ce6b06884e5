// Engine calls through the lease manager's cloud runtime (a worker leased
// from the stand-in lease service, its SSH tunnel, the stand-in engine)
// against the same calls over OpenSSH's own `ssh -L` forward to the same
// worker's engine socket, rounds alternating. With PROFILE_PINGS (or
// PROFILE_STREAM) set in the environment only pings (streams) run, for a
// profiler: through the agent, or over `ssh -L` when it is "ssh".
//
//   BENCH cloud_ping ratio=<agent/ssh> project=<calls/s> baseline=<calls/s> unit=calls/s
//   BENCH cloud_stream ratio=<agent/ssh> project=<MiB/s> baseline=<MiB/s> unit=MiB/s
//   BENCH cloud_upload ratio=<agent/ssh> project=<MiB/s> baseline=<MiB/s> unit=MiB/s
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/lease/manage/cloud_runtime.h"
#include "agent/pkg/lease/manage/worker.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "bench/support/bench.h"
#include "testing/engineserver/engine.h"
#include "testing/leaseservice/actions.h"
#include "testing/leaseservice/leaseservice.h"
#include "testing/sshworker/worker.h"
#include "testing/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
namespace manage = agent::lease::manage;
constexpr int64_t kBytes = int64_t(1) << 30;
// Pings run in more, shorter rounds than streams: a short burst of load on
// the machine then sways one round of many, not a third of the figure.
constexpr int kRounds = bench::kMinRounds;
constexpr int kPingRounds = 9;
constexpr int kPings = 1000;
// Calls a profiling run makes.
constexpr int kProfiledPings = 36000;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_cloud: %s\n", what.c_str());
  exit(1);
}

// One call; the body is read to its end. Gives the body's size.
int64_t Get(base::http::Client& c, const std::string& url, int want) {
  auto req = base::http::NewRequest(base::Background(), "GET", url);
  if (!req) Die(req.error().Message());
  auto resp = c.Do(*req);
  if (!resp) Die(url + ": " + resp.error().Message());
  if ((*resp)->status != want) Die(url + ": status " + std::to_string((*resp)->status));
  // One buffer for every call: a fresh megabyte zeroed per ping would cost
  // both sides alike and hide part of the difference.
  static thread_local std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = (*resp)->body->Read(buf.data(), buf.size());
    if (!n) break;
    total += static_cast<int64_t>(*n);
  }
  (*resp)->body->Close().Ignore();
  return total;
}

double Pings(base::http::Client& c, const std::string& base) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPings; ++i) Get(c, base + "/_ping", 200);
  return kPings / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Stream(base::http::Client& c, const std::string& base) {
  auto start = std::chrono::steady_clock::now();
  int64_t got = Get(c, base + "/containers/bench/logs", 200);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != kBytes) Die("stream gave " + std::to_string(got) + " bytes");
  return double(kBytes) / (1 << 20) / secs;
}

// kBytes of one letter, as an upload's body.
class Filler : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return base::ErrEOF();
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 'u', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  int64_t left_ = kBytes;
};

double Upload(base::http::Client& c, const std::string& base) {
  auto start = std::chrono::steady_clock::now();
  auto req = base::http::NewRequest(base::Background(), "PUT", base + "/containers/bench/archive?path=/tmp",
                                    std::make_shared<Filler>());
  if (!req) Die(req.error().Message());
  (*req)->content_length = kBytes;
  (*req)->header.Set("Content-Type", "application/x-tar");
  auto resp = c.Do(*req);
  if (!resp) Die("upload: " + resp.error().Message());
  if ((*resp)->status != 200) Die("upload: status " + std::to_string((*resp)->status));
  (*resp)->body->Close().Ignore();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(kBytes) / (1 << 20) / secs;
}

}  // namespace

int main() {
  auto engineSrv = testing::engineserver::Server::StartUnix();
  if (!engineSrv) Die(engineSrv.error().Message());
  auto engine = testing::engineserver::Engine::Install(**engineSrv);
  (*engineSrv)->HandleStreaming("GET", "/containers/bench/logs", [](base::http::ResponseWriter& w, base::http::Request&) {
    std::string chunk(256 << 10, 'q');
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    for (int64_t sent = 0; sent < kBytes; sent += static_cast<int64_t>(chunk.size()))
      if (!w.Write(chunk.data(), chunk.size())) return;
  });
  (*engineSrv)->HandleStreaming("PUT", "/containers/bench/archive", [](base::http::ResponseWriter& w, base::http::Request& r) {
    static thread_local std::vector<char> buf(1 << 20);
    int64_t got = 0;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n) break;
      got += static_cast<int64_t>(*n);
    }
    w.WriteHeader(got == kBytes ? 200 : 400);
  });
  auto keys = agent::tunnel::NewKeyPair();
  if (!keys) Die(keys.error().Message());
  auto worker = testing::sshworker::SSHWorker::Start({.authorized_key = keys->PublicKey.AuthorizedKey(),
                                                      .client_key = true,
                                                      .engine_socket = (*engineSrv)->Address()});
  if (!worker) Die(worker.error().Message());
  auto svc = testing::leaseservice::LeaseService::Start();
  if (!svc) Die(svc.error().Message());
  (*svc)->AddZone("eu-1");
  const std::string id = "bench-worker";
  (*svc)->Script("POST", (*svc)->LeasePath("eu-1"),
                 {{.body = R"({"id":")" + id + R"(","leaseExtensionEndpoint":")" + (*svc)->ExtensionEndpoint(id) +
                           R"(","connectEndpoints":[{"uri":"tcp://)" + (*worker)->Address() + R"("}]})"}});

  // The agent's side: the manager's chain with the cloud runtime, served.
  testing::leaseservice::RecordingKeeper rk;
  testing::support::TempDir dir{"cloud_bench"};
  auto cloud = agent::discovery::New((*svc)->DiscoveryURL(), agent::logs::Slog(), rk.keeper);
  cloud->WithHTTPClient(base::http::Client());
  auto client = agent::lease::NewClient(base::http::Client(), agent::logs::Slog(), "", "", "", nullptr, rk.keeper);
  auto m = manage::NewManager(client, agent::logs::Slog(), rk.keeper,
                              {manage::WithStore(agent::state::NewStore({agent::state::WithDir(dir.path())})),
                               manage::WithKeys(*keys), manage::WithDiscovery(cloud),
                               manage::WithRuntime("qxc", manage::CloudRuntime(manage::WorkerConnecting()))});
  base::http::Server server(m);
  auto ln = base::net::ListenTCP("127.0.0.1:0");
  if (!ln) Die(ln.error().Message());
  const std::string agentURL = "http://" + (*ln)->Address();
  auto serving = base::Go([&server, l = *ln] { server.Serve(l).Ignore(); });

  // OpenSSH's forwarding to the worker's engine socket, on a port free now.
  auto probe = base::net::ListenTCP("127.0.0.1:0");
  if (!probe) Die(probe.error().Message());
  const std::string local = (*probe)->Address();
  (void)(*probe)->Close();
  auto argv = (*worker)->SSHCommand({"-N", "-o", "ExitOnForwardFailure=yes", "-L", local + ":/var/run/velkor.sock"});
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t ssh = fork();
  if (ssh == 0) {
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  base::Result<base::net::StreamPtr> ready = base::New("not yet");
  for (int i = 0; i < 300 && !ready; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = base::net::DialTCP(base::Background(), local);
  }
  if (!ready) Die("ssh -L did not come up");
  (void)(*ready)->Close();
  const std::string sshURL = "http://" + local;

  base::http::Client agentClient, sshClient;
  // A real call obtains and connects the worker; reads alone would not.
  {
    auto req = base::http::NewRequest(base::Background(), "POST", agentURL + "/containers/create",
                                      base::http::StringBody(R"({"Image":"alpine"})"));
    (*req)->header.Set("Content-Type", "application/json");
    auto resp = agentClient.Do(*req);
    if (!resp || (*resp)->status != 201) Die("create through the agent failed");
    (*resp)->body->Close().Ignore();
  }
  Pings(agentClient, agentURL);  // warm both roads
  Pings(sshClient, sshURL);

  const char* pings = getenv("PROFILE_PINGS");
  const char* streams = getenv("PROFILE_STREAM");
  const char* profiled = pings ? pings : streams;
  const bool overSSH = profiled && std::string(profiled) == "ssh";
  if (pings) {
    for (int i = 0; i < kProfiledPings / kPings; ++i) overSSH ? Pings(sshClient, sshURL) : Pings(agentClient, agentURL);
  } else if (streams) {
    for (int i = 0; i < kRounds; ++i) overSSH ? Stream(sshClient, sshURL) : Stream(agentClient, agentURL);
  } else {
    // Each side goes first in every other round, so that a drift in the
    // machine's load favours neither.
    bench::Compare("cloud_ping", "calls/s", kPingRounds, [&] { return Pings(agentClient, agentURL); },
                   [&] { return Pings(sshClient, sshURL); });
    bench::Compare("cloud_stream", "MiB/s", kRounds, [&] { return Stream(agentClient, agentURL); },
                   [&] { return Stream(sshClient, sshURL); });
    bench::Compare("cloud_upload", "MiB/s", kRounds, [&] { return Upload(agentClient, agentURL); },
                   [&] { return Upload(sshClient, sshURL); });
  }
  kill(ssh, SIGTERM);
  waitpid(ssh, nullptr, 0);
  (void)m->Stop();
  server.Close().Ignore();
  serving.Wait();

  if (profiled) {  // a profiling run: nothing to compare
    std::printf("profiled %d %s %s\n", pings ? kProfiledPings : kRounds, pings ? "pings" : "streams",
                overSSH ? "over ssh -L" : "through the agent");
  }
  return 0;
}
