// 1 GiB through a service's local port against a direct connection to the
// container's published port, in the same run, alternately. The container
// is the stand-in engine's, its published port a real echo service on
// loopback, so every byte goes there and back.
#include <cstdio>
#include <cstring>

#include "agent/pkg/services/proxy.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "bench/support/bench.h"
#include "testing/engineserver/running.h"

namespace {

namespace es = testing::engineserver;
namespace services = agent::services;

constexpr int kRounds = 5;
constexpr int64_t kBytes = int64_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;

uint16_t FreePort() {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address();
  (*l)->Close().Ignore();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// MB/s of kBytes written to port and read back.
double Throughput(uint16_t port) {
  auto s = base::net::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port));
  if (!s) {
    std::fprintf(stderr, "dial: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  auto conn = *s;
  int64_t got = 0;
  double secs = bench::Seconds([&] {
    auto writer = base::Go([conn] {
      std::string buf(kChunk, 'x');
      for (int64_t sent = 0; sent < kBytes; sent += kChunk)
        if (!conn->Write(buf.data(), buf.size())) return;
    });
    std::string buf(kChunk, '\0');
    while (got < kBytes) {
      auto n = conn->Read(buf.data(), buf.size());
      if (!n) break;
      got += static_cast<int64_t>(*n);
    }
    writer.Wait();
  });
  conn->Close().Ignore();
  if (got != kBytes) {
    std::fprintf(stderr, "short transfer: %lld of %lld bytes\n", static_cast<long long>(got),
                 static_cast<long long>(kBytes));
    std::exit(1);
  }
  return static_cast<double>(kBytes) / (1 << 20) / secs;
}

}  // namespace

int main() {
  auto srv = es::Server::StartUnix();
  if (!srv) {
    std::fprintf(stderr, "engine: %s\n", srv.error().Message().c_str());
    return 1;
  }
  auto running = es::RunningContainers::Install(**srv);
  std::string id = running->Add({.name = "db", .image = "postgres:16", .published = {5432}});
  uint16_t published = running->PublicPort(id, 5432);

  auto proxy = services::NewProxy(agent::logs::Slog());
  proxy->PointTo((*srv)->Host());
  uint16_t local = FreePort();
  services::Service svc;
  svc.Name = "postgres";
  svc.Selector.ImageNames = {"postgres"};
  svc.Ports = {{local, 5432}};
  (void)proxy->doProxy({svc});
  if (proxy->ListeningPorts() != std::vector<uint16_t>{local}) {
    std::fprintf(stderr, "the service's port %u is not listening\n", local);
    return 1;
  }

  bench::Compare("services_1GiB_echo", "MB/s", kRounds, [&] { return Throughput(local); },
                 [&] { return Throughput(published); });
  (void)proxy->doProxy({});
  return 0;
}
