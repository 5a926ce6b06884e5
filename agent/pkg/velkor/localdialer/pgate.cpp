// The client side of the helper daemon's exchange: hello both ways, one bind
// command, and the bound socket back as SCM_RIGHTS control data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "agent/pkg/velkor/localdialer/localdialer.h"
#include "agent/pkg/velkor/localdialer/protocol.h"
#include "base/cleanup.h"
#include "base/net/neterror.h"

namespace agent::velkor::localdialer {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the failed call's name and errno together. Callers pass errno in at once, before another
// call can change it.
base::Error Sys(const char* call, int code) { return base::Make<base::net::SyscallError>(call, code); }

// One connection to the daemon, every step bounded by the exchange's
// deadline.
class Conn {
 public:
  // Takes ownership of fd, which the destructor closes; a copy would close it twice. The
  // descriptor must be non-blocking, or send and recv could block past the deadline instead of
  // returning to Wait.
  Conn(int fd, std::optional<Clock::time_point> deadline) : fd_(fd), deadline_(deadline) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Returns no error once the socket is ready, or ETIMEDOUT when the deadline passes. Without a
  // deadline, ms stays -1 and poll waits indefinitely.
  base::Error Wait(short events) const {
    for (;;) {
      int ms = -1;
      if (deadline_) {
        // Recomputed on each round, so a poll interrupted by a signal goes on with only the time
        // that is left. The cast drops fractions, so less than one millisecond counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return Sys("poll", ETIMEDOUT);
        ms = static_cast<int>(left);
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms);
      // A hang-up or socket error also makes poll return a positive count. It is not examined
      // here, because the caller's next send or recv reports it.
      if (r > 0) return base::Error();
      if (r == 0) return Sys("poll", ETIMEDOUT);
      if (errno != EINTR) return Sys("poll", errno);
    }
  }

  base::Error Write(std::string_view b) const {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process. A short send just moves b forward, and the loop sends the rest.
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        b.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sys("write", errno);
      if (auto err = Wait(POLLOUT)) return err;
    }
    return base::Error();
  }

  // Exactly n bytes; end of stream is ErrEOF (nothing read) or
  // ErrUnexpectedEOF (part read).
  base::Result<std::string> ReadBytes(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      // Asks for no more than is missing, so bytes of the next field stay in the socket. This
      // matters before the reply: descriptors attached to data taken by a plain recv are lost, so
      // that data must be left to recvmsg.
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return got == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sys("read", errno);
      if (auto err = Wait(POLLIN)) return err;
    }
    return out;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

base::Result<std::unique_ptr<Conn>> Connect(const Daemon& d, std::optional<Clock::time_point> deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the zeroed structure must keep at least one
  // terminating zero after the copy.
  if (d.socket.size() >= sizeof sa.sun_path) return Sys("connect", ENAMETOOLONG);
  std::memcpy(sa.sun_path, d.socket.data(), d.socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Sys("socket", errno);
  // From here conn owns fd, so the error returns below close it.
  auto conn = std::make_unique<Conn>(fd, deadline);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Sys("connect", errno);
    if (auto err = conn->Wait(POLLOUT)) return err;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) return Sys("connect", soerr);
  }
  return conn;
}

// The fields go out without lengths or separators, so their order and sizes are the only framing:
// 5 + 4 + 40 = 49 bytes with the constants used here.
base::Error writeInitMessage(const Conn& c, const handshakeMessage& m) {
  if (auto err = c.Write(m.Hello)) return err;
  if (auto err = c.Write(EncodeVersion(m.Version))) return err;
  return c.Write(m.Commit);
}

base::Result<handshakeMessage> readInitMessage(const Conn& c) {
  handshakeMessage m;
  auto hello = c.ReadBytes(kMagicSize);
  if (!hello) return hello.error();
  m.Hello = *hello;
  // Reading on would wait for bytes that an old daemon does not send. Version stays 0 and Commit
  // empty.
  if (m.Hello == kOldMagic) return m;
  auto v = c.ReadBytes(kVersionSize);
  if (!v) return v.error();
  auto version = DecodeVersion(*v);
  if (!version) return base::New("Could not parse version");
  m.Version = *version;
  auto tag = c.ReadBytes(kCommitSize);
  if (!tag) return tag.error();
  m.Commit = *tag;
  return m;
}

base::Error performClient(const Conn& c, int8_t command) {
  // The client speaks first and reads the daemon's hello only after its own has been sent in full.
  if (auto err = writeInitMessage(c, {kClientMagic, kProtocolVersion, kVersionTag}))
    return base::Wrap(err, "cannot send handshake message");
  auto hello = readInitMessage(c);
  if (!hello) return hello.error();
  // Only a daemon that speaks this exchange gets a command.
  if (hello->Hello != kClientMagic && hello->Hello != kOldMagic)
    return base::New("unexpected daemon hello " + base::Quote(hello->Hello));
  return c.Write(std::string_view(reinterpret_cast<const char*>(&command), 1));
}

base::Result<std::unique_ptr<Conn>> sendCommand(const Daemon& d, int8_t command) {
  // The time-out becomes one fixed point in time, shared by connecting, the handshake, the request
  // and the reply, so slow steps do not add up beyond it. A timeout of zero or less means no
  // deadline.
  std::optional<Clock::time_point> deadline;
  if (d.timeout > base::Duration(0))
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d.timeout);
  auto c = Connect(d, deadline);
  if (!c) return base::Wrap(c.error(), "failed to connect to " + d.socket + ": is portgated running?");
  if (auto err = performClient(**c, command)) return base::Wrap(err, "handshake failed");
  return c;
}

base::Error writeBindIP(const Conn& c, const std::array<uint8_t, 16>& ip, bool v4, int port) {
  std::string addr;
  if (v4) {
    for (int i = 15; i >= 12; --i) addr += static_cast<char>(ip[i]);
  } else {
    addr.assign(reinterpret_cast<const char*>(ip.data()), ip.size());
  }
  if (auto err = c.Write(addr)) return err;
  const char p[2] = {static_cast<char>(port & 0xff), static_cast<char>((port >> 8) & 0xff)};
  if (auto err = c.Write(std::string_view(p, 2))) return err;
  return c.Write(std::string_view("\0", 1));
}

// Reads the result byte and the descriptor with one recvmsg, since they arrive together. On
// success the caller owns the returned descriptor; on the error paths, those received are closed
// first.
base::Result<int> readResult(const Conn& c) {
  char data[kReplyDataSize];
  // Room for one descriptor: 16 bytes where the header is 12, 24 here.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no moment
    // in which a fork and exec elsewhere in the process could inherit them.
    n = ::recvmsg(c.fd(), &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Wrap(Sys("recvmsg", errno), "failed to receive message");
    if (auto err = c.Wait(POLLIN)) return base::Wrap(err, "failed to receive message");
  }
  // Descriptors that came are ours to close unless one is handed on.
  std::vector<int> fds;
  int messages = 0;
  bool rights = true;
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    ++messages;
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) {
      rights = false;
      continue;
    }
    // The count comes from the message's length, not from what was expected. With a 16-byte
    // header, the 24-byte buffer leaves 8 bytes, enough for two descriptors without truncation;
    // both must be collected, or the second would leak.
    size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  if (n == 0) {
    close_all();
    return base::Wrap(base::ErrEOF(), "failed to read result");
  }
  // The result code is judged before the descriptors, so a daemon's refusal is reported as such
  // and not as a missing descriptor. Only the first byte of the data is looked at.
  switch (static_cast<uint8_t>(data[0])) {
    case kResultOK:
      break;
    case kResultFailed:
      close_all();
      return base::New("command failed");
    case kResultInUse:
      close_all();
      return base::New("port is already allocated.");
    case kResultCannotAssign:
      close_all();
      return base::New("bind: cannot assign requested address.");
    default:
      close_all();
      return base::New("failed to unmarshal command result");
  }
  // Truncated control data means that the list is incomplete, so even a descriptor that did arrive
  // is not used.
  if (msg.msg_flags & MSG_CTRUNC) {
    close_all();
    return base::New("no file descriptor");
  }
  // Zero messages is the usual case here: the daemon answered OK but attached nothing.
  if (messages != 1) {
    close_all();
    return base::New("no file descriptor");
  }
  if (!rights) {
    close_all();
    return Sys("recvmsg", EINVAL);
  }
  if (fds.size() != 1) {
    close_all();
    return base::New("array of fds was empty");
  }
  // Ownership passes to the caller, so close_all must not run on this path.
  return fds[0];
}

}  // namespace

base::Result<std::array<uint8_t, 16>> ParseIP(const std::string& ip, bool* v4) {
  std::array<uint8_t, 16> out{};
  in_addr a4;
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    *v4 = true;
    return out;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    *v4 = std::memcmp(out.data(), mapped, 12) == 0;
    return out;
  }
  return base::New("invalid IP address " + base::Quote(ip));
}

// The address is parsed before connecting, so an invalid one never reaches the daemon. The
// connection closes on return, but the descriptor received over it is independent and stays open
// for the caller.
base::Result<int> listenPgate(const std::string& ip, int port, const Daemon& d) {
  bool v4 = false;
  auto addr = ParseIP(ip, &v4);
  if (!addr) return addr.error();
  auto c = sendCommand(d, v4 ? kCommandBindIPv4 : kCommandBindIPv6);
  if (!c) return c.error();
  if (auto err = writeBindIP(**c, *addr, v4, port)) return err;
  return readResult(**c);
}

}  // namespace agent::velkor::localdialer
