#include "agent/pkg/vm/usernet/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include <fmt/format.h>

#include "agent/pkg/vm/usernet/frames.h"
#include "base/chan.h"
#include "base/net/dial.h"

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
    auto stopHook = base::AfterFunc(ctx, [this] { Wake(); });
    base::Error result = Loop(ctx);
    stopHook();
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      for (auto& c : queue_) c.done.Send(base::New("the network has stopped")).Ignore();
      queue_.clear();
    }
    return result;
  }

  base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, IPv4 ip, int port) override {
    if (port <= 0 || port > 65535) return base::Errorf("invalid port {}", port);
    std::string path = fmt::format("{}/{}-{}.sock", dir_, FormatIPv4(ip), port);
    auto done = base::MakeChan<base::Error>(1);
    {
      std::lock_guard lk(mu_);
      if (stopped_) return base::New("the network is not serving");
      queue_.push_back(Command{path, ip, port, done});
    }
    Wake();
    base::Error err;
    bool ended = false;
    base::Select(base::OnRecv(done, [&](std::optional<base::Error> e) { err = e.value_or(base::Error()); }),
                 base::OnDone(ctx, [&] { ended = true; }));
    if (ended) return ctx.Err();
    if (err) return err;
    return base::net::DialUnix(ctx, path);
  }

 private:
  struct Command {
    std::string path;
    IPv4 ip;
    int port;
    base::Chan<base::Error> done;
  };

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
      base::Error err;
      if (!forwards_.count(c.path)) {
        sockaddr_un h{};
        h.sun_family = AF_UNIX;
        std::snprintf(h.sun_path, sizeof h.sun_path, "%s", c.path.c_str());
        sockaddr_in g{};
        g.sin_family = AF_INET;
        g.sin_addr = In(c.ip);
        g.sin_port = htons(uint16_t(c.port));
        if (slirp_add_hostxfwd(slirp_, reinterpret_cast<sockaddr*>(&h), sizeof h, reinterpret_cast<sockaddr*>(&g),
                               sizeof g, 0) < 0)
          err = base::Errorf("forward to {}:{}: {}", FormatIPv4(c.ip), c.port, std::strerror(errno));
        else
          forwards_.insert(c.path);
      }
      c.done.Send(err).Ignore();
    }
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
  // address other than DNS, which libslirp would hand to the host's loopback.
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
      if (!Allowed(f)) return;
    } else {
      return;  // no IPv6 or anything else
    }
    slirp_input(slirp_, f.data(), int(f.size()));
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
    short r = self->polls_[size_t(idx)].revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & POLLERR) out |= SLIRP_POLL_ERR;
    if (r & POLLHUP) out |= SLIRP_POLL_HUP;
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
