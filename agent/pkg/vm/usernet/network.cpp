#include "agent/pkg/vm/usernet/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <slirp/libslirp.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/pkg/vm/usernet/frames.h"
#include "base/net/peer_owner.h"
#include "base/chan.h"
#include "base/net/dial.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"

namespace agent::vm::usernet {

base::Result<MAC> ParseMAC(const std::string& text) {
  MAC m{};
  unsigned v[6];
  char rest;
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &rest) != 6)
    return base::Errorf("invalid MAC address {:?}", text);
  for (int i = 0; i < 6; i++) {
    if (v[i] > 255) return base::Errorf("invalid MAC address {:?}", text);
    m[i] = uint8_t(v[i]);
  }
  return m;
}

base::Result<IPv4> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return base::Errorf("invalid IPv4 address {:?}", text);
  return ntohl(a.s_addr);
}

std::string FormatIPv4(IPv4 ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

namespace {

in_addr In(IPv4 ip) { return in_addr{htonl(ip)}; }

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Timer {
  SlirpTimerCb cb;
  void* opaque;
  int64_t expireMs = -1;  // -1: not armed
};

// The network; slirp_ and everything below the command queue are touched only
// by the serving task.
class Network final : public VirtualNetwork {
 public:
  explicit Network(Config cfg) : cfg_(std::move(cfg)) {}

  ~Network() override {
    if (slirp_) slirp_cleanup(slirp_);
    if (wake_ >= 0) ::close(wake_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  base::Error Init() {
    if (cfg_.HostAliases.size() > 1) return base::New("at most one host alias is supported");
    uint32_t mask = cfg_.PrefixLength == 0 ? 0 : ~uint32_t(0) << (32 - cfg_.PrefixLength);
    if ((cfg_.GatewayIP & mask) != cfg_.Network) return base::New("the gateway is outside the subnet");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::Errorf("eventfd: {}", std::strerror(errno));
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-usernet.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::Errorf("create dial folder: {}", std::strerror(errno));
    dir_ = tmpl;  // mkdtemp makes it 0700

    for (const auto& d : cfg_.DNSSearchDomains) search_.push_back(d.c_str());
    search_.push_back(nullptr);

    // libslirp's own host address is the alias: its connections go to the
    // host's loopback. Its name server is the gateway. ARP and DHCP are ours.
    SlirpConfig sc{};
    sc.version = 4;
    sc.in_enabled = true;
    sc.vnetwork = In(cfg_.Network);
    sc.vnetmask = In(mask);
    sc.vhost = In(cfg_.HostAliases.empty() ? cfg_.GatewayIP : cfg_.HostAliases[0]);
    sc.in6_enabled = false;
    sc.vdhcp_start = In(cfg_.Network + 15);
    sc.vnameserver = In(cfg_.GatewayIP);
    sc.vdnssearch = search_.size() > 1 ? search_.data() : nullptr;
    sc.if_mtu = size_t(cfg_.MTU);
    sc.if_mru = size_t(cfg_.MTU);
    sc.disable_dhcp = true;

    static const SlirpCb cb = {
        .send_packet = &Network::SendPacket,
        .guest_error = [](const char*, void*) {},
        .clock_get_ns = [](void*) { return NowNs(); },
        .timer_new = &Network::TimerNew,
        .timer_free = &Network::TimerFree,
        .timer_mod = &Network::TimerMod,
        .register_poll_fd = [](int, void*) {},
        .unregister_poll_fd = [](int, void*) {},
        .notify = [](void* o) { static_cast<Network*>(o)->Wake(); },
    };
    slirp_ = slirp_new(&sc, &cb, this);
    if (!slirp_) return base::New("libslirp refused the configuration");
    return {};
  }

  base::Error Serve(const base::Context& ctx, int fd) override {
    if (serving_.exchange(true)) return base::New("the network is already serving");
    fd_ = fd;
    // libslirp learns the guest's MAC from this, not from an ARP exchange
    // of its own: its first SYN to the guest then goes out at once, and a
    // dial sees it.
    for (const auto& [mac, ip] : cfg_.StaticLeases) {
      Frame arp = GratuitousARP(mac, ip);
      slirp_input(slirp_, arp.data(), int(arp.size()));
    }
    auto stopHook = base::AfterFunc(ctx, [this] { Wake(); });
    // libslirp writes to its host sockets without MSG_NOSIGNAL: a write to a
    // dial its caller has closed must fail with EPIPE, not end the process.
    // SIGPIPE is blocked on this thread only, and one left pending is taken
    // before the thread goes back to the pool.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    base::Error result = Loop(ctx);
    timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    stopHook();
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      for (auto& c : queue_) Finish(*c.st, -1, base::New("the network has stopped"));
      queue_.clear();
    }
    EndDials();
    return result;
  }

  base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, IPv4 ip, int port) override {
    if (port <= 0 || port > 65535) return base::Errorf("invalid port {}", port);
    std::string path = fmt::format("{}/{}-{}.sock", dir_, FormatIPv4(ip), port);
    auto st = std::make_shared<DialState>();
    {
      std::lock_guard lk(mu_);
      if (stopped_) return base::New("the network is not serving");
      queue_.push_back(Command{path, ip, port, st});
    }
    Wake();
    bool ended = false;
    base::Select(base::OnRecv(st->done), base::OnDone(ctx, [&] { ended = true; }));
    std::unique_lock lk(st->mu);
    if (ended && !st->finished) {
      // The serving task closes the connection when it sees this.
      st->abandoned = true;
      lk.unlock();
      Wake();
      return ctx.Err();
    }
    if (st->err) return st->err;
    int fd = std::exchange(st->fd, -1);
    lk.unlock();
    if (ended) {
      ::close(fd);
      return ctx.Err();
    }
    return base::net::NewSocketStream(fd);
  }

 private:
  // One dial, shared by its caller and the serving task.
  struct DialState {
    std::mutex mu;  // guards the fields below
    bool finished = false;   // fd or err is set; done is closed
    bool abandoned = false;  // the caller has given up
    int fd = -1;
    base::Error err;
    base::Chan<base::Unit> done = base::MakeChan<base::Unit>();
  };

  struct Command {
    std::string path;
    IPv4 ip;
    int port;
    std::shared_ptr<DialState> st;
  };

  // A dial connected to libslirp's forward, waiting for the guest's answer
  // to the SYN libslirp sends for it. Its source port is learnt from that
  // SYN; a dial whose caller gave up before it was learnt stays as a ghost
  // for a while, so that its SYN is not taken for the next dial's.
  struct PendingDial {
    std::shared_ptr<DialState> st;  // null for a ghost
    IPv4 ip;
    int port;
    int fd;
    uint16_t sport = 0;  // 0: SYN not seen yet
    int64_t connectedMs;
  };

  static constexpr int64_t kGhostMs = 5000;
  // libslirp gives up on a connection that is never answered after 75 s;
  // its SYNs are retransmissions of a known source port until then.
  static constexpr int64_t kSeenPortMs = 120000;

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  base::Error Loop(const base::Context& ctx) {
    std::vector<uint8_t> buf(65536);
    while (!ctx.Err()) {
      polls_.clear();
      polls_.push_back({fd_, POLLIN, 0});
      polls_.push_back({wake_, POLLIN, 0});
      uint32_t timeout = 1000;
      slirp_pollfds_fill(slirp_, &timeout, &Network::AddPoll, this);
      int64_t now = NowNs() / 1'000'000;
      for (const auto& t : timers_)
        if (t.expireMs >= 0) timeout = uint32_t(std::clamp<int64_t>(t.expireMs - now, 0, timeout));
      int n = ::poll(polls_.data(), polls_.size(), int(timeout));
      if (n < 0 && errno != EINTR) return base::Errorf("poll: {}", std::strerror(errno));
      slirp_pollfds_poll(slirp_, n < 0, &Network::GetREvents, this);
      if (polls_[0].revents & (POLLERR | POLLNVAL)) return base::New("the datagram socket failed");
      if (polls_[0].revents & POLLIN) {
        for (int i = 0; i < 64; i++) {
          ssize_t got = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return base::Errorf("read frame: {}", std::strerror(errno));
          }
          if (got == 0) break;
          FromGuest(std::span<const uint8_t>(buf.data(), size_t(got)));
        }
      }
      if (polls_[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
        RunCommands();
      } else if (!pending_.empty() || !waiting_.empty()) {
        ServiceDials();
      }
      FireTimers();
      if (sendFailed_) return base::Errorf("write frame: {}", std::strerror(sendErrno_));
    }
    return {};
  }

  void RunCommands() {
    std::deque<Command> cmds;
    {
      std::lock_guard lk(mu_);
      cmds.swap(queue_);
    }
    for (auto& c : cmds) {
      if (!forwards_.count(c.path)) {
        sockaddr_un h{};
        h.sun_family = AF_UNIX;
        std::snprintf(h.sun_path, sizeof h.sun_path, "%s", c.path.c_str());
        sockaddr_in g{};
        g.sin_family = AF_INET;
        g.sin_addr = In(c.ip);
        g.sin_port = htons(uint16_t(c.port));
        if (slirp_add_hostxfwd(slirp_, reinterpret_cast<sockaddr*>(&h), sizeof h, reinterpret_cast<sockaddr*>(&g),
                               sizeof g, 0) < 0) {
          Finish(*c.st, -1, base::Errorf("forward to {}:{}: {}", FormatIPv4(c.ip), c.port, std::strerror(errno)));
          continue;
        }
        forwards_.insert(c.path);
      }
      waiting_.push_back(std::move(c));
    }
    ServiceDials();
  }

  static void Finish(DialState& st, int fd, base::Error err) {
    std::lock_guard lk(st.mu);
    if (st.abandoned) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    st.fd = fd;
    st.err = std::move(err);
    st.finished = true;
    st.done.Close().Ignore();
  }

  static bool Abandoned(DialState& st) {
    std::lock_guard lk(st.mu);
    return st.abandoned;
  }

  bool AwaitingSYN(IPv4 ip, int port) const {
    for (const auto& d : pending_)
      if (d.ip == ip && d.port == port && d.sport == 0) return true;
    return false;
  }

  // Drops the dials given up on, and connects waiting ones: per
  // destination one at a time until libslirp's SYN for it is seen, so that
  // each SYN belongs to exactly one dial.
  void ServiceDials() {
    int64_t now = NowNs() / 1'000'000;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->st && Abandoned(*it->st)) it->st.reset();
      if (!it->st && (it->sport != 0 || now - it->connectedMs > kGhostMs)) {
        ::close(it->fd);
        it = pending_.erase(it);
        continue;
      }
      ++it;
    }
    for (auto it = seen_.begin(); it != seen_.end();)
      it = now - it->second > kSeenPortMs ? seen_.erase(it) : std::next(it);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (Abandoned(*it->st)) {
        it = waiting_.erase(it);
        continue;
      }
      if (AwaitingSYN(it->ip, it->port)) {
        ++it;
        continue;
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Finish(*it->st, -1, base::Errorf("dial socket: {}", std::strerror(errno)));
        it = waiting_.erase(it);
        continue;
      }
      sockaddr_un h{};
      h.sun_family = AF_UNIX;
      std::snprintf(h.sun_path, sizeof h.sun_path, "%s", it->path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&h), sizeof h) < 0) {
        int e = errno;
        ::close(fd);
        if (e == EAGAIN) {  // the forward's backlog is full: next round
          ++it;
          continue;
        }
        Finish(*it->st, -1, base::Errorf("connect to the forward of {}:{}: {}", FormatIPv4(it->ip), it->port,
                                         std::strerror(e)));
        it = waiting_.erase(it);
        continue;
      }
      pending_.push_back(PendingDial{it->st, it->ip, it->port, fd, 0, now});
      it = waiting_.erase(it);
    }
  }

  // A TCP segment's addresses and flags, from a whole IPv4 frame.
  struct Segment {
    IPv4 src, dst;
    uint16_t sport, dport;
    uint8_t flags;
  };
  static std::optional<Segment> TCPSegment(std::span<const uint8_t> f) {
    if (f.size() < 14 + 20 || EtherType(f) != kEtherIPv4 || (f[14] >> 4) != 4 || f[23] != 6) return std::nullopt;
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    if (ihl < 20 || f.size() < 14 + ihl + 14) return std::nullopt;
    if ((uint16_t(f[20] << 8 | f[21]) & 0x1fff) != 0) return std::nullopt;  // a later fragment
    auto at = [&](size_t i) { return IPv4(f[i]) << 24 | IPv4(f[i + 1]) << 16 | IPv4(f[i + 2]) << 8 | f[i + 3]; };
    size_t t = 14 + ihl;
    return Segment{at(26), at(30), uint16_t(f[t] << 8 | f[t + 1]), uint16_t(f[t + 2] << 8 | f[t + 3]), f[t + 13]};
  }
  static constexpr uint8_t kSYN = 0x02, kRST = 0x04, kACK = 0x10;

  // libslirp's SYN towards the guest: the source port of the oldest dial
  // to that destination still waiting for it.
  void SawSYN(const Segment& s) {
    int64_t now = NowNs() / 1'000'000;
    auto key = std::make_tuple(s.dst, int(s.dport), s.sport);
    auto [it, fresh] = seen_.try_emplace(key, now);
    it->second = now;
    if (!fresh) return;  // a retransmission
    for (auto& d : pending_) {
      if (d.ip == s.dst && d.port == s.dport && d.sport == 0) {
        d.sport = s.sport;
        break;
      }
    }
  }

  // The guest's answer: SYN-ACK hands the connection to its caller, RST
  // refuses it.
  void SawAnswer(const Segment& s) {
    bool synAck = (s.flags & (kSYN | kACK)) == (kSYN | kACK), rst = s.flags & kRST;
    if (!synAck && !rst) return;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->ip != s.src || it->port != s.sport || it->sport != s.dport) continue;
      if (!it->st) {
        ::close(it->fd);
      } else if (synAck) {
        Finish(*it->st, it->fd, base::Error());
      } else {
        ::close(it->fd);
        Finish(*it->st, -1,
               base::Make<base::net::OpError>("dial", "tcp", "", fmt::format("{}:{}", FormatIPv4(s.src), s.sport),
                                              base::Make<base::net::SyscallError>("connect", ECONNREFUSED)));
      }
      pending_.erase(it);
      return;
    }
  }

  void EndDials() {
    for (auto& d : pending_) {
      if (d.st) Finish(*d.st, -1, base::New("the network has stopped"));
      ::close(d.fd);
    }
    pending_.clear();
    for (auto& c : waiting_) Finish(*c.st, -1, base::New("the network has stopped"));
    waiting_.clear();
  }

  void FireTimers() {
    int64_t now = NowNs() / 1'000'000;
    for (auto& t : timers_) {
      if (t.expireMs >= 0 && t.expireMs <= now) {
        t.expireMs = -1;
        t.cb(t.opaque);
      }
    }
  }

  // A frame from the guest: ARP and DHCP for the gateway are answered here;
  // everything else goes to libslirp, except traffic to the gateway's own
  // address other than DNS, which libslirp would hand to the host's loopback,
  // and packets that would reach this machine's own sockets past the host
  // alias's check.
  void FromGuest(std::span<const uint8_t> f) {
    std::vector<IPv4> ours = cfg_.HostAliases;
    ours.push_back(cfg_.GatewayIP);
    if (EtherType(f) == kEtherARP) {
      if (auto r = AnswerARP(f, cfg_.GatewayMAC, ours)) {
        ToGuest(*r);
        return;
      }
    } else if (EtherType(f) == kEtherIPv4) {
      if (IsDHCPRequest(f)) {
        if (auto r = AnswerDHCP(f, cfg_)) ToGuest(*r);
        return;
      }
      if (BypassesHostAlias(f, cfg_) || !Allowed(f)) return;
      auto seg = TCPSegment(f);
      if (seg && RefusedToGuest(*seg)) {
        if (auto r = ResetTCP(f, cfg_.GatewayMAC)) ToGuest(*r);
        return;
      }
      if (seg && !pending_.empty()) SawAnswer(*seg);
    } else {
      return;  // no IPv6 or anything else
    }
    slirp_input(slirp_, f.data(), int(f.size()));
  }

  // A connection to the host alias opens on the host's loopback with this
  // user's rights: the program's servers that act for its user there (the
  // endpoint, the web terminal, the sign-in callback) are not the guest's to
  // call, whatever it would send them. A refused SYN never reaches libslirp.
  bool RefusedToGuest(const Segment& s) const {
    if ((s.flags & (kSYN | kACK | kRST)) != kSYN) return false;
    if (std::find(cfg_.HostAliases.begin(), cfg_.HostAliases.end(), s.dst) == cfg_.HostAliases.end()) return false;
    return base::net::IsUserOnlyPort(s.dport);
  }

  bool Allowed(std::span<const uint8_t> f) const {
    if (f.size() < 14 + 20) return false;
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    IPv4 dst = IPv4(f[30]) << 24 | IPv4(f[31]) << 16 | IPv4(f[32]) << 8 | f[33];
    if (dst != cfg_.GatewayIP) return true;
    uint8_t proto = f[23];
    if (proto == 1) return true;  // ICMP
    if ((proto == 6 || proto == 17) && f.size() >= 14 + ihl + 4) {
      uint16_t port = uint16_t(f[14 + ihl + 2] << 8 | f[14 + ihl + 3]);
      return port == 53;
    }
    return false;
  }

  void ToGuest(const Frame& f) {
    if (::send(fd_, f.data(), f.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS && !sendFailed_) {
      sendFailed_ = true;
      sendErrno_ = errno;
    }
  }

  static ssize_t SendPacket(const void* buf, size_t len, void* o) {
    auto* self = static_cast<Network*>(o);
    Frame f(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    if (auto seg = TCPSegment(f); seg && (seg->flags & (kSYN | kACK)) == kSYN) self->SawSYN(*seg);
    // libslirp's own MAC becomes the gateway's, in the frame and in ARP.
    if (f.size() >= 14) {
      MAC src;
      std::copy_n(f.begin() + 6, 6, src.begin());
      RewriteSender(f, src, self->cfg_.GatewayMAC);
    }
    self->ToGuest(f);
    return ssize_t(len);
  }

  static void* TimerNew(SlirpTimerCb cb, void* cbOpaque, void* o) {
    auto* self = static_cast<Network*>(o);
    self->timers_.push_back(Timer{cb, cbOpaque});
    return &self->timers_.back();
  }
  static void TimerFree(void* t, void* o) {
    auto* self = static_cast<Network*>(o);
    self->timers_.remove_if([t](const Timer& x) { return &x == t; });
  }
  static void TimerMod(void* t, int64_t expireMs, void*) { static_cast<Timer*>(t)->expireMs = expireMs; }

  static int AddPoll(int fd, int events, void* o) {
    auto* self = static_cast<Network*>(o);
    short ev = 0;
    if (events & SLIRP_POLL_IN) ev |= POLLIN;
    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
    if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
    self->polls_.push_back({fd, ev, 0});
    return int(self->polls_.size() - 1);
  }
  static int GetREvents(int idx, void* o) {
    auto* self = static_cast<Network*>(o);
    const pollfd& p = self->polls_[size_t(idx)];
    short r = p.revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & POLLERR) out |= SLIRP_POLL_ERR;
    // libslirp reads a socket that has hung up before it writes to it, and
    // skips the write when the read finds the end. A socket it has stopped
    // reading (it has seen that end) but still has the guest's data for (a
    // dial whose caller closed it while the guest was sending) would come
    // back hung up on every turn, read again, and never be written: the
    // loop would spin until libslirp's connection times out. Where only a
    // write was asked, the hang-up is told as writable: the write fails and
    // libslirp ends the connection's other half.
    if (r & POLLHUP) out |= (p.events & POLLIN) ? SLIRP_POLL_HUP : SLIRP_POLL_OUT;
    return out;
  }

  const Config cfg_;
  std::vector<const char*> search_;
  std::string dir_;
  int wake_ = -1;
  std::atomic<bool> serving_{false};

  std::mutex mu_;  // guards queue_ and stopped_
  std::deque<Command> queue_;
  bool stopped_ = false;

  // Serving task only.
  Slirp* slirp_ = nullptr;
  int fd_ = -1;
  std::vector<pollfd> polls_;
  std::list<Timer> timers_;
  std::set<std::string> forwards_;
  std::deque<Command> waiting_;     // dials not connected to their forward yet
  std::list<PendingDial> pending_;  // connected, waiting for the guest
  // SYNs libslirp sent: (guest address, port, source port) to when last seen.
  std::map<std::tuple<IPv4, int, uint16_t>, int64_t> seen_;
  bool sendFailed_ = false;
  int sendErrno_ = 0;
};

}  // namespace

base::Result<VirtualNetwork::Ptr> VirtualNetwork::New(Config cfg) {
  auto n = std::make_shared<Network>(std::move(cfg));
  if (auto err = n->Init()) return err;
  return VirtualNetwork::Ptr(n);
}

}  // namespace agent::vm::usernet
