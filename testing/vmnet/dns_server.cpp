/*
 * Runs a small DNS server for tests on one address and port, over both UDP and TCP, answering from
 * a fixed table of names. Start binds both sockets before it launches the thread, so queries can
 * be sent as soon as it returns. That one thread runs Serve, which hands each message to Answer
 * and sends back the result. The query log is shared with callers of Queries and guarded by mu_;
 * the table is filled before the thread exists and is read without the lock.
 */
#include "testing/vmnet/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace testing::vmnet {

base::Result<std::unique_ptr<DNSServer>> DNSServer::Start(const std::string& ip, int port,
                                                          std::map<std::string, std::string> a) {
  std::unique_ptr<DNSServer> s(new DNSServer());
  s->a_ = std::move(a);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return base::Errorf("bad address {}", ip);
  s->udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s->tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s->udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::bind(s->tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(s->tcp_, 16) < 0)
    return base::Errorf("dns server on {}:{}: {}", ip, port, std::strerror(errno));
  s->stop_ = eventfd(0, EFD_CLOEXEC);
  // The raw pointer stays valid because the destructor joins the thread before the object goes
  // away.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

DNSServer::~DNSServer() {
  // The write to the eventfd wakes the poll in Serve. The descriptors are closed only after the
  // join, as the thread uses them until then.
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udp_, tcp_, stop_})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> DNSServer::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

// The answer to one query message: the question echoed, one A record when the
// name is in the table and the type is A.
std::string DNSServer::Answer(const std::string& q, const char* proto) {
  // A DNS header takes 12 bytes. An empty result means the message was too short or broken.
  if (q.size() < 12) return "";
  std::string name;
  size_t i = 12;
  // Each label is a length byte and its text, up to a zero byte: 3 "foo" 2 "de" 0 moves i from 12
  // to 16 to 19 and gives "foo.de". The type and class follow, so here the question ends at 24.
  while (i < q.size() && q[i] != 0) {
    size_t n = uint8_t(q[i]);
    if (i + 1 + n > q.size()) return "";
    if (!name.empty()) name += '.';
    name += q.substr(i + 1, n);
    i += 1 + n;
  }
  if (i + 5 > q.size()) return "";
  uint16_t qtype = uint16_t(uint8_t(q[i + 1]) << 8 | uint8_t(q[i + 2]));
  size_t qend = i + 5;
  {
    std::lock_guard lk(mu_);
    queries_.push_back(fmt::format("{}:{}", proto, name));
  }
  // Whatever followed the question is cut off, so the record counts below are reset to one
  // question and nothing else.
  std::string r = q.substr(0, qend);
  r[2] = char(0x81);  // response, recursion desired
  r[3] = char(0x80);  // recursion available, NOERROR
  r[4] = 0, r[5] = 1;
  r[6] = 0, r[7] = 0;
  r[8] = r[9] = r[10] = r[11] = 0;
  // The match is exact, including case. An unknown name or another type still gets a reply, with
  // no error and no records.
  auto it = a_.find(name);
  if (it != a_.end() && qtype == 1) {
    in_addr a{};
    inet_pton(AF_INET, it->second.c_str(), &a);
    r[7] = 1;
    const char rr[] = {char(0xc0), 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.append(rr, sizeof rr);
    r.append(reinterpret_cast<const char*>(&a), 4);
  }
  return r;
}

void DNSServer::Serve() {
  pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_, POLLIN, 0}};
  char buf[4096];
  while (::poll(fds, 3, -1) >= 0 || errno == EINTR) {
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        std::string r = Answer(std::string(buf, size_t(n)), "udp");
        if (!r.empty()) ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one at a time on the only thread, so a silent client must not hold
      // up the rest without limit.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        // Over TCP a two-byte length comes first: 0 and 29 mean that 31 bytes are needed in all.
        if (in.size() >= 2 && in.size() >= 2 + size_t(uint8_t(in[0]) << 8 | uint8_t(in[1]))) break;
      }
      if (in.size() >= 2) {
        std::string r = Answer(in.substr(2), "tcp");
        std::string framed{char(r.size() >> 8), char(r.size() & 0xff)};
        framed += r;
        // Without MSG_NOSIGNAL, a client that has already hung up could end the test process with
        // SIGPIPE.
        [[maybe_unused]] auto w = ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
}

}  // namespace testing::vmnet
