// Memory and threads per idle keep-alive connection: a server process
// holding 1,000 connections that each made one request, against a raw
// server (one epoll loop) holding the same connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "bench/foundation/figures.h"
#include "bench/foundation/raw.h"
#include "bench/support/bench.h"

namespace bench {

namespace {

constexpr int kConns = 1000;
constexpr double kAimKiB = 8;
constexpr double kAimThreads = 0;

// The aims are absolute: a round's ratio is aim over that round's figure.
void PrintAim(const std::string& name, const std::vector<double>& ratios, const std::vector<double>& project,
              const std::vector<double>& baseline, const std::string& unit) {
  PrintSpread(name, SpreadOf(ratios), Median(project), Median(baseline), unit);
}

long StatusField(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

struct Held {
  double kib_per_conn;
  double threads_per_conn;
};

// Starts `self --hold kind path`, opens kConns connections that each make
// one ping, and reads the child's RSS and threads before and after.
Held Measure(const char* self, const std::string& kind) {
  std::string dir = (std::filesystem::temp_directory_path() / "bench-idle-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  std::string path = dir + "/s.sock";
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(self, self, "--hold", kind.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char c;
  if (read(out[0], &c, 1) != 1) std::abort();  // ready
  // One connection first, so that what every server sets up once is in the
  // "before" figure.
  int warm = raw::DialUnix(path);
  raw::Ping(warm);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss0 = StatusField(pid, "VmRSS:");
  long thr0 = StatusField(pid, "Threads:");
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = raw::DialUnix(path);
    if (fd < 0 || !raw::Ping(fd)) std::abort();
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = StatusField(pid, "VmRSS:");
  long thr1 = StatusField(pid, "Threads:");
  for (int fd : fds) close(fd);
  close(warm);
  close(in[1]);  // the child ends when its stdin closes
  waitpid(pid, nullptr, 0);
  close(out[0]);
  std::filesystem::remove_all(dir);
  return Held{static_cast<double>(rss1 - rss0) / kConns, static_cast<double>(thr1 - thr0) / kConns};
}

}  // namespace

int HoldConnections(const char* kind, const char* path) {
  signal(SIGPIPE, SIG_IGN);
  auto until_stdin_closes = [] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  };
  if (std::strcmp(kind, "raw") == 0) {
    int l = raw::ListenUnix(path);
    int stop = eventfd(0, EFD_CLOEXEC);
    std::thread t([l, stop] { raw::ServePingEpoll(l, stop); });
    (void)!write(1, "r", 1);
    until_stdin_closes();
    uint64_t one = 1;
    (void)!write(stop, &one, sizeof one);
    t.join();
    _exit(0);
  }
  base::http::Server srv([](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("OK").error().Ignore();
  });
  auto l = base::net::ListenUnix(path);
  if (!l) return 1;
  auto lp = *l;
  auto serve = base::Go([&srv, lp] { srv.Serve(lp).Ignore(); });
  (void)!write(1, "r", 1);
  until_stdin_closes();
  _exit(0);  // the connections go with the process
}

void IdleFigures(int rounds, const char* self) {
  std::vector<double> pk, bk, pt, bt;
  for (int r = 0; r < rounds; ++r) {
    Held p, b;
    if (r % 2) {
      b = Measure(self, "raw");
      p = Measure(self, "project");
    } else {
      p = Measure(self, "project");
      b = Measure(self, "raw");
    }
    pk.push_back(p.kib_per_conn);
    bk.push_back(b.kib_per_conn);
    pt.push_back(p.threads_per_conn);
    bt.push_back(b.threads_per_conn);
  }
  // The aims are absolute (at most 8 KiB and no thread per connection), so
  // these ratios are aim over measured, 1 or more when met; the raw
  // server's figures stay beside them as the baseline. Threads per
  // connection have one added to both sides: none gives 1, a thread for
  // each connection 0.5.
  std::vector<double> kib_ratios, thread_ratios;
  for (double k : pk) kib_ratios.push_back(kAimKiB / std::max(k, 0.01));
  for (double t : pt) thread_ratios.push_back((kAimThreads + 1) / (std::max(t, 0.0) + 1));
  PrintAim("http_idle_conn_rss", kib_ratios, pk, bk, "KiB/conn");
  PrintAim("http_idle_conn_threads", thread_ratios, pt, bt, "threads/conn");
}

}  // namespace bench
