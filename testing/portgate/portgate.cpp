/*
 * Plays the daemon's end of a bind handshake on a unix socket. Start binds and listens before it
 * launches the task, so a client may connect as soon as it returns. That task runs Serve, which
 * takes connections one at a time and hands each to Handle. Handle copies the script under the
 * lock, logs the pieces it reads, and answers with a code byte and perhaps descriptors.
 */
#include "testing/portgate/portgate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing::portgate {

namespace {

// A stream may deliver fewer bytes than asked, so p and n move on until nothing is left. A peer
// that closes early (recv gives 0) counts as a failure.
bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s, bool bytewise) {
  size_t step = bytewise ? 1 : s.size();
  for (size_t off = 0; off < s.size(); off += step) {
    // MSG_NOSIGNAL turns a write to a client that hung up into an error; without it SIGPIPE would
    // by default end the whole test process.
    if (::send(fd, s.data() + off, std::min(step, s.size() - off), MSG_NOSIGNAL) < 0) return false;
  }
  return true;
}

// A listening TCP socket at addr, or -1.
int BindTCP(const sockaddr_storage& addr, socklen_t len) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) < 0 || ::listen(fd, 128) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The code is the one byte of ordinary data; the descriptors ride beside it as control data. With
// fds empty, msg_control stays null and only the byte goes out.
bool SendResult(int fd, uint8_t code, const std::vector<int>& fds) {
  char data = static_cast<char>(code);
  iovec iov{&data, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == 1;
}

}  // namespace

base::Result<std::unique_ptr<Daemon>> Daemon::Start(std::string socket_path, Behaviour b) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->path_ = std::move(socket_path);
  d->behaviour_ = b;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (d->path_.size() >= sizeof sa.sun_path) return base::New("socket path too long");
  std::memcpy(sa.sun_path, d->path_.data(), d->path_.size());
  ::unlink(d->path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::New(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 16) < 0) {
    // close may overwrite errno, so it is kept for the message.
    int e = errno;
    ::close(fd);
    return base::New(std::string("listen ") + d->path_ + ": " + std::strerror(e));
  }
  d->listen_fd_ = fd;
  Daemon* raw = d.get();
  d->task_ = base::Go([raw] { raw->Serve(); }, "portgate");
  return d;
}

Daemon::~Daemon() {
  // Wakes the accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Serve uses listen_fd_ and the other members until it returns, so nothing may be closed or
  // destroyed before this wait.
  task_.Wait();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void Daemon::Set(Behaviour b) {
  std::lock_guard lk(mu_);
  behaviour_ = b;
}

std::vector<std::string> Daemon::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void Daemon::Serve() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // These concern a single call or client. Other errors, such as the one that follows the
      // destructor's shutdown, end the task.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Handle(c);
    ::close(c);
  }
}

void Daemon::Handle(int fd) {
  Behaviour b;
  size_t slot;
  {
    std::lock_guard lk(mu_);
    b = behaviour_;
    // Added before anything is read, so a client that sends nothing still has an entry, an empty
    // string.
    received_.emplace_back();
    slot = received_.size() - 1;
  }
  auto record = [&](const char* p, size_t n) {
    std::lock_guard lk(mu_);
    received_[slot].append(p, n);
  };
  char hello[49];
  if (!ReadFull(fd, hello, sizeof hello)) return;
  record(hello, sizeof hello);
  std::string reply;
  // The current and wrong hellos are both 5 + 4 + 40 = 49 bytes and differ only in the first five;
  // the old one is five bytes in all.
  switch (b.hello) {
    case Behaviour::Hello::kCurrent:
      reply = std::string("PG4TE") + std::string("\x16\x00\x00\x00", 4) + std::string(40, 'a');
      break;
    case Behaviour::Hello::kOld:
      reply = "PGATE";
      break;
    case Behaviour::Hello::kWrong:
      reply = std::string("HTTP/") + std::string("\x16\x00\x00\x00", 4) + std::string(40, 'a');
      break;
  }
  if (!WriteAll(fd, reply, b.split_hello)) return;
  char cmd;
  if (!ReadFull(fd, &cmd, 1)) return;
  record(&cmd, 1);
  // After command 6 come 4 address bytes, otherwise 16; then two port bytes, low one first, and a
  // last byte that is only recorded. For 01 00 00 7f 50 00 00 the port is 0x50 | 0 << 8 = 80.
  size_t addr_len = cmd == 6 ? 4 : 16;
  char rest[19];
  if (!ReadFull(fd, rest, addr_len + 3)) return;
  record(rest, addr_len + 3);

  sockaddr_storage ss{};
  socklen_t len;
  uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(rest[addr_len]) |
                                        (static_cast<uint8_t>(rest[addr_len + 1]) << 8));
  // Port 0 lets the kernel pick a free port in place of the one asked for.
  if (b.pass == Behaviour::Pass::kWrongPort) port = 0;
  if (cmd == 6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    // An IPv4 address arrives last octet first: 01 00 00 7f becomes 127.0.0.1. The IPv6 address
    // below is copied in the order it came.
    uint8_t octets[4] = {static_cast<uint8_t>(rest[3]), static_cast<uint8_t>(rest[2]), static_cast<uint8_t>(rest[1]),
                         static_cast<uint8_t>(rest[0])};
    std::memcpy(&a->sin_addr, octets, 4);
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, rest, 16);
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  // Sent before any bind, so pass has no effect with a nonzero result.
  if (b.result != 0) {
    SendResult(fd, static_cast<uint8_t>(b.result), {});
    return;
  }
  std::vector<int> fds;
  switch (b.pass) {
    case Behaviour::Pass::kNone:
      break;
    case Behaviour::Pass::kNotListening: {
      int u = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&ss), len) == 0) fds.push_back(u);
      break;
    }
    case Behaviour::Pass::kTwo: {
      int l = BindTCP(ss, len);
      if (l < 0) return (void)SendResult(fd, 48, {});
      fds = {l, ::dup(l)};
      break;
    }
    default: {
      int l = BindTCP(ss, len);
      if (l < 0) return (void)SendResult(fd, errno == EADDRINUSE ? 48 : 1, {});
      fds.push_back(l);
    }
  }
  SendResult(fd, 0, fds);
  // The client received descriptors of its own; these copies must go, or the port would stay taken
  // after the client closed its side.
  for (int f : fds) ::close(f);
}

}  // namespace testing::portgate
