/*
 * Serves and sends one fixed HTTP ping over unix stream sockets, matching bytes instead of parsing
 * HTTP. Both serving loops gather what they receive in a buffer per connection and pass it to
 * AnswerRequests, which writes kPingAnswer for each complete request. On the client side, DialUnix
 * opens the connection and Ping runs one exchange on it, relying on the known length of the
 * answer.
 */
#include "bench/foundation/raw.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

namespace bench::raw {

const std::string kPingRequest =
    "GET /_ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kPingAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\n\r\nOK";

namespace {
sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Answers every whole request in buf; keeps a partial one.
bool AnswerRequests(int fd, std::string& buf) {
  size_t pos;
  while ((pos = buf.find("\r\n\r\n")) != std::string::npos) {
    // The end of the headers ends a request, so one with a body would not fit. kPingRequest has
    // its blank line at 36, so 40 bytes go.
    buf.erase(0, pos + 4);
    if (!WriteAll(fd, kPingAnswer.data(), kPingAnswer.size())) return false;
  }
  return true;
}
}  // namespace

int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Addr(path);
  ::unlink(path.c_str());
  // A failed socket() leaves fd at -1, which makes bind fail too, so this one check covers both.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 4096) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Addr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void ServePingThreads(int l) {
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The detached thread outlives this call, so it takes c by value and closes it itself.
    std::thread([c] {
      std::string buf;
      char tmp[4096];
      for (;;) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        if (!AnswerRequests(c, buf)) break;
      }
      ::close(c);
    }).detach();
  }
}

void ServePingEpoll(int l, int stop_fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  ev.data.fd = stop_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
  std::map<int, std::string> pending;
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == stop_fd) return;
      if (fd == l) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      char tmp[4096];
      // One recv per event is enough: epoll is level-triggered here, so bytes beyond 4096 raise
      // another event.
      ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      auto& buf = pending[fd];
      if (r > 0) buf.append(tmp, static_cast<size_t>(r));
      if (r <= 0 || !AnswerRequests(fd, buf)) {
        ::close(fd);
        // The kernel reuses descriptor numbers; a leftover entry would put an old partial request
        // before a new connection's bytes.
        pending.erase(fd);
      } else if (buf.empty()) {
        pending.erase(fd);
      }
    }
  }
}

bool Ping(int fd) {
  if (!WriteAll(fd, kPingRequest.data(), kPingRequest.size())) return false;
  char tmp[512];
  size_t got = 0;
  // Only bytes are counted, so the server's answer must be exactly as long as kPingAnswer.
  while (got < kPingAnswer.size()) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace bench::raw
