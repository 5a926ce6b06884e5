// Bursts through the built program on the local runtime, in front of
// podman: a thousand idle connections that call at the same moment are
// all answered as the engine answers, by the program's fixed set of
// serving threads rather than a thread for each call in flight.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_internal.h"
#include "testing/e2e/fixture.h"
#include "testing/support/tempdir.h"

namespace testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPing[] = "GET /_ping HTTP/1.1\r\nHost: localhost\r\n\r\n";

int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int ConnectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The body of a whole answer in buf with Content-Length, or nothing yet.
std::optional<std::string> WholeAnswer(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = buf.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) return buf.substr(0, end);  // not the form a ping answers in
  size_t n = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (buf.size() < end + 4 + n) return std::nullopt;
  return buf.substr(0, buf.find("\r\n")) + "|" + buf.substr(end + 4, n);
}

std::string PingOn(int fd) {
  if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPing - 1)) return "send";
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return "cut: " + buf;
    buf.append(tmp, static_cast<size_t>(n));
    if (auto a = WholeAnswer(buf)) return *a;
  }
}

TEST(Burst, AThousandIdleConnectionsCallingAtOnceAreServedByTheFixedSet) {
  ::testing::support::TempDir dir("qv_e2e_burst");
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
  auto program = std::make_unique<Program>(dir.path(), *peers);
  std::unique_ptr<Podman> engine;
  ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
  ASSERT_FALSE(program->Start(peers->ServiceToken("rt-e2e", "svc|e2e")));
  const std::string& ep = program->Endpoint();
  ASSERT_EQ(ep.rfind("tcp://127.0.0.1:", 0), 0u) << ep;
  const int port = std::atoi(ep.c_str() + ep.rfind(':') + 1);

  constexpr int kConns = 1000;
  std::vector<int> fds;
  std::string first;
  for (int i = 0; i < kConns; ++i) {
    int fd = ConnectTCP(port);
    ASSERT_GE(fd, 0) << i;
    std::string a = PingOn(fd);
    if (i == 0) first = a;
    ASSERT_EQ(a, first) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(first, "HTTP/1.1 200 OK|OK");
  // Settled: what the program keeps for idle connections.
  std::this_thread::sleep_for(1s);
  const pid_t pid = program->Pid();
  const int before = Threads(pid);
  std::atomic<bool> done{false};
  std::atomic<int> most{before};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), Threads(pid));
      std::this_thread::sleep_for(1ms);
    }
  });
  int ep_fd = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_fd, EPOLL_CTL_ADD, fds[i], &ev);
  }
  for (int fd : fds) ASSERT_EQ(::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL), ssize_t(sizeof kPing - 1));
  std::vector<std::string> bufs(fds.size());
  int answered = 0, wrong = 0;
  size_t left = fds.size();
  auto until = std::chrono::steady_clock::now() + 120s;
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    epoll_event evs[64];
    int n = ::epoll_wait(ep_fd, evs, 64, 200);
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u64;
      char tmp[4096];
      ssize_t r = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
      if (r > 0) bufs[i].append(tmp, static_cast<size_t>(r));
      auto a = r > 0 ? WholeAnswer(bufs[i]) : std::optional<std::string>("cut");
      if (!a) continue;
      ::epoll_ctl(ep_fd, EPOLL_CTL_DEL, fds[i], nullptr);
      --left;
      (*a == first ? answered : wrong)++;
    }
  }
  done = true;
  sampler.join();
  ::close(ep_fd);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(answered, kConns) << wrong << " wrong answers";
  // The serving set (the same size for the program on this machine), with
  // slack for the program's own short tasks; a thread for each call in
  // flight would be hundreds.
  const int set = static_cast<int>(base::detail::ServingThreads());
  EXPECT_LE(most.load() - before, set + 16) << most.load() << " threads at most, " << before << " before";
  std::printf("burst of %d: program threads %d before, %d at most (serving set %d)\n", kConns, before, most.load(),
              set);
  QuitProgram(program);
}

}  // namespace
}  // namespace testing::e2e
