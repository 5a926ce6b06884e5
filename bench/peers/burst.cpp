/*
 * Measures how long keep-alive pings wait on loopback TCP while a background thread samples the
 * thread count of the system under test. NewConnections gives each client a thread of its own that
 * connects and pings in blocking mode, whereas IdleConnections opens its sockets beforehand and
 * collects the answers to one simultaneous round through epoll. Both decide with Whole when an
 * answer is complete, and both reduce their latencies to a p99 and a maximum. A Sampler starts
 * before the measured load and has to be finished before the Burst is returned.
 */
#include "bench/peers/burst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bench::peers {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPing[] = "GET /_ping HTTP/1.1\r\nHost: localhost\r\n\r\n";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // 200 samples give index 198, the second largest; 50 samples give 49, the largest. The min keeps
  // the index inside the vector.
  size_t i = std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99));
  return v[i];
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether buf holds a whole answer: 1 a whole 200, -1 a whole other one or
// one that cannot be read, 0 not yet whole.
int Whole(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0 || buf.compare(0, 12, "HTTP/1.0 200") == 0;
  std::string head = buf.substr(0, end);
  // Header names may come in any case, so the searches below run on a lowercase copy; the copy
  // stops before the blank line, which keeps body text out of them.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t body = end + 4;
  if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of the search text, its leading CRLF included; strtoul skips the space
    // before the number.
    size_t n = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    if (buf.size() < body + n) return 0;
    return ok ? 1 : -1;
  }
  if (head.find("chunked") != std::string::npos) {
    if (buf.find("0\r\n\r\n", body) == std::string::npos) return 0;
    return ok ? 1 : -1;
  }
  // With neither a length nor chunks, only a close would end the body, and a kept-alive connection
  // gives no such sign.
  return -1;
}

// One ping on a blocking socket; false on anything but a whole 200.
bool Ping(int fd) {
  if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPing - 1)) return false;
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    // Bytes past the answer are dropped with buf, which holds because a connection has only one
    // request outstanding at a time.
    if (int w = Whole(buf)) return w > 0;
  }
}

// Samples the threads of proc's processes until stopped.
class Sampler {
 public:
  // The process list is taken once, so the before, peak and after figures all count the same
  // processes. Finish must be called exactly once: destroying a thread that was not joined ends
  // the program.
  explicit Sampler(const Process& proc) : members_(proc.Members()) {
    before_ = Process::Threads(members_);
    peak_ = before_;
    t_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), Process::Threads(members_));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Stops sampling; the threads a second later go into b.
  void Finish(Burst& b) {
    // Sampling ends before the one-second wait, so the peak belongs to the burst and not to the
    // time after it.
    stop_ = true;
    t_.join();
    b.threads_before = before_;
    b.threads_peak = peak_;
    std::this_thread::sleep_for(1s);
    b.threads_after = Process::Threads(members_);
  }

 private:
  std::vector<pid_t> members_;
  int before_ = 0;
  std::atomic<int> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

Burst NewConnections(int port, const Process& proc, int clients, int calls) {
  Burst b;
  // Sized before any thread starts and never resized, so each client can fill its own vector
  // without a lock.
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> failures{0}, ready{0};
  std::atomic<bool> go{false};
  Sampler sampler(proc);
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto& mine = lat[static_cast<size_t>(c)];
      ++ready;
      while (!go) std::this_thread::yield();
      // Taken before Connect, so the first sample includes the connection setup. Later samples
      // start where the previous one ended.
      auto t0 = Clock::now();
      int fd = Connect(port);
      if (fd < 0) {
        failures += calls;
        return;
      }
      for (int i = 0; i < calls; ++i) {
        if (!Ping(fd)) {
          // Counts the failed call and those never made: with 50 calls, a failure at i = 10 adds
          // 40 and keeps the 10 samples already taken.
          failures += calls - i;
          break;
        }
        auto t1 = Clock::now();
        mine.push_back(Ms(t1 - t0));
        t0 = t1;
      }
      ::close(fd);
    });
  }
  while (ready < clients) std::this_thread::yield();
  // Released only once every client thread is running, so the cost of starting threads does not
  // spread out the connects.
  go = true;
  for (auto& t : ts) t.join();
  sampler.Finish(b);
  std::vector<double> first, later;
  for (auto& v : lat) {
    // A client without a successful call has no first element to read.
    if (v.empty()) continue;
    first.push_back(v[0]);
    later.insert(later.end(), v.begin() + 1, v.end());
  }
  b.first_p99_ms = P99(first);
  b.first_max_ms = first.empty() ? 0 : *std::max_element(first.begin(), first.end());
  b.later_p99_ms = P99(later);
  b.failures = failures;
  return b;
}

Burst IdleConnections(int port, const Process& proc, int conns) {
  Burst b;
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port);
    // This unmeasured ping makes sure that the system has accepted and served the connection
    // before it goes idle.
    if (fd < 0 || !Ping(fd)) {
      if (fd >= 0) ::close(fd);
      ++b.failures;
      continue;
    }
    fds.push_back(fd);
  }
  // Let the system settle to what it keeps for idle connections.
  std::this_thread::sleep_for(200ms);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::string> bufs(fds.size());
  std::vector<Clock::time_point> sent(fds.size());
  std::vector<double> lat;
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index rather than the descriptor, as fds, sent and bufs are all looked
    // up by it.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  // Started with the connections already open, so threads_before is the count while they sit idle,
  // unlike in NewConnections.
  Sampler sampler(proc);
  for (size_t i = 0; i < fds.size(); ++i) {
    sent[i] = Clock::now();
    if (::send(fds[i], kPing, sizeof kPing - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPing - 1)) ++b.failures;
  }
  size_t left = fds.size();
  auto until = Clock::now() + 30s;
  epoll_event evs[64];
  char tmp[4096];
  while (left > 0 && Clock::now() < until) {
    // The 100 ms timeout lets the loop check its 30 s deadline even when no answer arrives.
    int n = ::epoll_wait(ep, evs, 64, 100);
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u64;
      ssize_t r = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
      // A closed socket stays readable, so it is removed from epoll; otherwise it would be
      // reported again and lower left twice.
      if (r <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ++b.failures;
        --left;
        continue;
      }
      bufs[i].append(tmp, static_cast<size_t>(r));
      if (int w = Whole(bufs[i])) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        if (w > 0) lat.push_back(Ms(Clock::now() - sent[i]));
        else ++b.failures;
        --left;
      }
    }
  }
  // Connections still without a whole answer at the deadline count as failures.
  b.failures += static_cast<int>(left);
  // Runs before the sockets are closed, so threads_after shows what the system keeps while the
  // connections are still open.
  sampler.Finish(b);
  ::close(ep);
  for (int fd : fds) ::close(fd);
  b.first_p99_ms = P99(lat);
  b.first_max_ms = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  return b;
}

}  // namespace bench::peers
