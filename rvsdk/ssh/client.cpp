// The SSH client on libssh. libssh sessions are not thread-safe, so every
// call into one is made under the session's lock. One I/O task per client
// runs the session in non-blocking mode: it waits on the socket without the
// lock and hands libssh what came. A stream's writer writes into libssh
// itself under the lock when nothing of its channel is queued (one
// hand-over fewer per call), and data that comes for a stream goes to its
// buffer from libssh's callback; everything else reaches the streams
// through buffers shared with the I/O task under their own locks. A reader
// waiting for an answer watches the socket itself for a while, and the I/O
// task's wait leaves the socket to it meanwhile. A socket transport goes to
// libssh as it is (a duplicate of its descriptor), so a call costs no
// hand-over between tasks on its way out or in; any other transport (a
// websocket) is copied to a socket pair by two pump tasks.
#include "rvsdk/ssh/client.h"

#include <libssh/libssh.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive, message callbacks
#include <linux/tcp.h>     // TCP_INFO: the byte counts of an adopted socket
#include <linux/sockios.h>  // SIOCOUTQ
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"
#include "base/net/sys.h"
#include "base/task.h"
#include "rvsdk/ssh/channel_stream.h"
#include "rvsdk/ssh/key_internal.h"

namespace rvsdk::ssh {
namespace {

constexpr size_t kPumpBuffer = 256 << 10;
// Towards a copied transport, what libssh's socket pair holds and what the
// pump hands the transport at once: with the transport's own unsent bytes
// bounded too (a websocket's TCP socket), a new call's bytes queue behind
// this much of an upload, not behind megabytes of it.
constexpr int kPairOut = 256 << 10;
constexpr size_t kPumpOutChunk = 128 << 10;
constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kStderrMax = 1 << 20;
// A reader is told of new data at once when this much waits for it.
constexpr size_t kTellAt = 256 << 10;
// Socket polls of libssh's in a row while each finds something (it reads
// 4 KiB per poll): the batch a reader is told of at most.
constexpr int kPollBatch = 64;
constexpr size_t kShortMessage = 4 << 10;
// What may wait in the socket unsent (TCP_NOTSENT_LOWAT), and what one
// channel hands libssh at a time, which takes no more while it still holds
// bytes the socket refused: on a slow link a new call's bytes queue behind
// that much of an upload, not behind the whole channel window.
constexpr int kNotSentLow = 64 << 10;
constexpr size_t kWriteShare = 32 << 10;
// The ciphers offered, in order of preference (libssh's own list, AES-GCM
// moved ahead of ChaCha20-Poly1305).
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// How long a reader keeps the session's socket while nothing comes for it:
// one that waits longer (a stream of rare events) hands it back, so that a
// reader waiting for an answer now reads it itself.
constexpr auto kPollerStint = std::chrono::milliseconds(20);

// An end of stream to the channels it ends: what they carried is over.
const base::Error& ErrClientClosed() {
  static const base::Error& e = *new base::Error(base::WrapWithText(base::ErrEOF(), "ssh: connection closed"));
  return e;
}

std::string LibError(ssh_session s) {
  const char* m = ssh_get_error(s);
  return m && *m ? m : "unknown error";
}

// Splits "host:port" (host may be "[v6]").
bool SplitHostPort(const std::string& a, std::string* host, int* port) {
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return false;
  *host = a.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  try {
    size_t used = 0;
    *port = std::stoi(a.substr(colon + 1), &used);
    if (used != a.size() - colon - 1 || *port < 0 || *port > 65535) return false;
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

class ClientImpl;

// A global request and its waiters (I/O task only, but for the result
// channels, which are buffered so the I/O task never waits).
struct GlobalReq {
  enum Kind { kKeepAlive, kListen, kCancel } kind;
  std::string host;
  int port = 0;
  bool sent = false;
  std::vector<base::Chan<std::pair<int, base::Error>>> waiters;
  // Run on the I/O task with the answer, before the waiters hear of it.
  std::function<void(int bound, const base::Error&)> on_answer;
};

namespace {
// What a global request that never reaches the I/O task tells its waiters.
std::function<void(const base::Error&)> FailGlobal(std::shared_ptr<GlobalReq> r) {
  return [r = std::move(r)](const base::Error& err) {
    for (auto& w : r->waiters) (void)w.TrySend({0, err});
  };
}
}  // namespace

// A channel as the I/O task sees it.
struct IoChannel {
  enum Kind { kTCP, kUnix, kSession, kShell, kAccepted } kind;
  enum State { kOpening, kPty, kExecing, kOpen } state = kOpening;
  std::shared_ptr<ChanShared> sh;
  ssh_channel ch = nullptr;
  std::string host;  // or the socket path, or the command
  int port = 0;  // for a shell: the rows
  int columns = 0;
  std::string pending;  // taken from sh->out, being written
  size_t pending_off = 0;
  bool eof_sent = false;
  bool eof_seen = false;  // the peer's EOF has been read
  // libssh has data, an EOF or a close for it that the loop has not read:
  // an idle channel is not read (each empty read polls the socket).
  bool readable = true;
  // The loop is reading it with libssh: the data callback leaves new data to
  // that read, which delivers in order.
  bool in_read = false;
  // Data went to the reader's buffer and the reader has not been told: it
  // is told once the socket has no more for now, so that it wakes for a
  // batch rather than for each 4 KiB libssh reads.
  bool untold = false;
  bool* dirty = nullptr;  // the client's, for the callbacks
  std::vector<IoChannel*>* untold_list = nullptr;  // the client's
  size_t* delivered = nullptr;  // the client's: bytes the callback gave readers
  // Tell the loop that libssh changed this channel while handling packets
  // inside some other call. Lives as long as the channel (list nodes stay put).
  ssh_channel_callbacks_struct callbacks{};
};

class RemoteListener : public base::net::Listener {
 public:
  RemoteListener(std::weak_ptr<ClientImpl> client, std::string host, int port)
      : client_(std::move(client)), host_(std::move(host)), port_(port), conns_(base::MakeChan<base::net::StreamPtr>(64)) {}
  base::Result<base::net::StreamPtr> Accept(const base::Context& ctx) override {
    base::Result<base::net::StreamPtr> out = base::net::ErrListenerClosed();
    base::Select(base::OnRecv(conns_,
                              [&](std::optional<base::net::StreamPtr> s) {
                                if (s) out = *s;
                              }),
                 base::OnDone(ctx, [&] { out = ctx.Err(); }));
    return out;
  }
  base::Error Close() override;
  std::string Address() const override {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }
  // I/O task: hands over an accepted channel; false when nobody can take it.
  bool Offer(base::net::StreamPtr s) { return conns_.TrySend(std::move(s)); }
  void Shut() { (void)conns_.Close(); }
  int port() const { return port_; }

 private:
  std::weak_ptr<ClientImpl> client_;
  std::string host_;
  int port_;
  base::Chan<base::net::StreamPtr> conns_;
  std::atomic<bool> closed_{false};
};

class ClientImpl : public Client, public ChanOwner, public std::enable_shared_from_this<ClientImpl> {
 public:
  ~ClientImpl() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (loop_ep_ >= 0) ::close(loop_ep_);
    if (reader_wake_fd_ >= 0) ::close(reader_wake_fd_);
  }

  base::Error Handshake(const base::Context& ctx, base::net::StreamPtr conn, const std::string& addr,
                        const ClientConfig& cfg);
  void StartLoop();
  // Releases everything after a failed handshake.
  void Abort();

  base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) override;
  base::Result<base::net::ListenerPtr> Listen(const base::Context& ctx, const std::string& network,
                                              const std::string& address) override;
  base::Result<SessionPtr> Exec(const base::Context& ctx, const std::string& command) override;
  base::Result<SessionPtr> Shell(const base::Context& ctx, const std::string& term, int rows, int columns) override;
  void Resize(std::shared_ptr<ChanShared> sh, int rows, int columns) override;
  base::Error KeepAlive(const base::Context& ctx) override;
  base::Error Close() override;
  base::Chan<base::Unit> Done() const override { return done_; }
  base::Error Err() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string ServerVersion() const override { return server_version_; }
  base::Duration Silence() const override;
  int64_t Unsent() const override;
  int64_t Acked() const override;
  int64_t AwaitingAnswers() const override { return awaits_->n.load(); }
  base::Chan<base::Unit> AwaitStarted() const override { return awaits_->started; }

  // ChanOwner: from any task.
  size_t WriteDirect(ChanShared& sh, const char* p, size_t n) override;
  bool AwaitOnSocket(ChanShared& sh) override;
  void Wake() override {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  void Post(std::function<void()> op) override { (void)PostOrFail(std::move(op), nullptr); }
  // Queues run; false (nothing queued) when the loop has ended. An op the
  // loop takes no more, because it ends first, gets fail with the reason
  // instead, so that whoever waits on it hears of the end.
  bool PostOrFail(std::function<void()> run, std::function<void(const base::Error&)> fail) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ended_) return false;
      ops_.push_back(Op{std::move(run), std::move(fail)});
    }
    Wake();
    return true;
  }
  base::Error EndedError() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_ ? err_ : ErrClientClosed();
  }

  void CancelListener(RemoteListener* l);
  // Has the I/O task report the bytes moved on an adopted socket so far.
  void RefreshCounts();

 private:
  friend class RemoteListener;
  void Loop();
  bool ServiceChannels();
  // held: it wrote, and has more than libssh took for now.
  bool ServiceChannel(IoChannel& c, bool* drop, bool* held);
  void FreeChannel(IoChannel& c);
  bool ServiceGlobal();
  void Watch(IoChannel& c);
  // Wakes the readers that data went to since the last call.
  void TellReaders();
  static int OnMessage(ssh_session, ssh_message msg, void* data);
  void FailEverything(const base::Error& err);
  void Pump(base::net::Stream* from_conn_side);
  base::Result<std::shared_ptr<ChanShared>> OpenChannel(const base::Context& ctx, IoChannel::Kind kind,
                                                        std::string host, int port, int columns = 0);
  void AddGlobal(std::shared_ptr<GlobalReq> r);
  // A duplicate of the socket under conn_ for libssh, or -1: pumps copy.
  int AdoptSocket();
  void StartPumps();
  void SampleCounts();
  // libssh holds bytes the socket has not taken yet. (Its poll flags say
  // POLLOUT after every write, flushed or not.) Costs a syscall only when so.
  bool OutPending() { return ssh_blocking_flush(s_, 0) != SSH_OK; }

  void ForgetStatFd() {
    std::lock_guard<std::mutex> lk(stat_mu_);
    stat_fd_ = -1;
  }

  ssh_session s_ = nullptr;
  base::net::StreamPtr conn_;
  std::shared_ptr<AwaitCount> awaits_ = std::make_shared<AwaitCount>();
  // The adopted TCP socket while it is open, for Silence; -1 otherwise.
  mutable std::mutex stat_mu_;  // guards stat_fd_
  int stat_fd_ = -1;
  // When the pumps last took bytes from the transport (steady clock ticks),
  // and how many they have handed to it.
  std::shared_ptr<std::atomic<int64_t>> pumped_in_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> pumped_out_ = std::make_shared<std::atomic<int64_t>>(0);
  int lib_fd_ = -1;   // libssh's end of the socket pair
  int pump_fd_ = -1;  // the pumps' end; -1 while libssh has the socket
  // Set when conn_ counts an adopted socket; conn_ keeps it alive. Its
  // TCP totals at the adoption, then at the last report (I/O task only).
  CountingTransport* counter_ = nullptr;
  uint64_t counted_read_ = 0, counted_wrote_ = 0;
  int wake_fd_ = -1;
  // What the loop waits on: wake_fd_ and lib_fd_. A reader taking the
  // socket over changes the loop's interest in it while the loop sleeps,
  // so the answer that reader waits for wakes it alone.
  int loop_ep_ = -1;
  std::string remote_;
  std::string server_version_;

  struct Op {
    std::function<void()> run;
    std::function<void(const base::Error&)> fail;  // may be empty
  };
  mutable std::mutex mu_;  // guards ops_, ended_, closing_, err_
  std::deque<Op> ops_;
  bool ended_ = false;
  bool closing_ = false;
  base::Error err_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>();

  // Guards the libssh session and everything below; the I/O task holds it
  // but while it waits for the socket.
  std::mutex lib_mu_;
  std::list<IoChannel> channels_;
  std::deque<std::shared_ptr<GlobalReq>> globals_;
  std::map<int, std::shared_ptr<RemoteListener>> listeners_;
  base::WaitGroup pumps_;
  bool dirty_ = false;  // set by libssh callbacks: look again before sleeping
  std::vector<IoChannel*> untold_;
  size_t delivered_ = 0;
  // The stream whose reader waits on the socket (at most one at a time):
  // the loop then leaves reading the socket to it.
  ChanShared* poller_ = nullptr;
  int reader_wake_fd_ = -1;  // wakes that reader (ChanShared::poll_wake)
  bool poller_reading_ = false;  // that reader is handling what came itself
  bool io_ended_ = false;    // the loop is ending: the session goes
  // The loop's interest in lib_fd_ (EPOLLIN, EPOLLOUT) as loop_ep_ has it.
  uint32_t loop_mask_ = 0;
  void SetLoopMask(uint32_t mask);
  // Polls libssh while each poll finds something (see kPollBatch); false
  // once the connection is lost.
  bool PollBatch(ssh_event ev);
  ssh_event ev_ = nullptr;
};

base::Error RemoteListener::Close() {
  if (closed_.exchange(true)) return base::Error();
  Shut();
  if (auto c = client_.lock()) c->CancelListener(this);
  return base::Error();
}

// ---- handshake -------------------------------------------------------------

int ClientImpl::AdoptSocket() {
  auto* counting = dynamic_cast<CountingTransport*>(conn_.get());
  base::net::StreamPtr raw = counting ? counting->Inner() : conn_;
  if (!raw) return -1;
  int fd = base::net::detail::DupSocketFd(*raw);
  if (fd < 0) return -1;
  if (counting) {
    // The counts come from the kernel; a socket that keeps none is copied
    // through the counting stream instead.
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received) {
      ::close(fd);
      return -1;
    }
    counter_ = counting;
    counted_read_ = ti.tcpi_bytes_received;
    counted_wrote_ = ti.tcpi_bytes_acked;
    std::weak_ptr<ClientImpl> weak = shared_from_this();
    counting->SetRefresh([weak] {
      if (auto c = weak.lock()) c->RefreshCounts();
    });
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a unix socket
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLow, sizeof kNotSentLow);
  return fd;
}

void ClientImpl::SampleCounts() {
  if (!counter_ || lib_fd_ < 0) return;
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(lib_fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return;
  uint64_t read = ti.tcpi_bytes_received, wrote = ti.tcpi_bytes_acked;
  if (read < counted_read_ || wrote < counted_wrote_) return;
  counter_->Counted(static_cast<int64_t>(read - counted_read_), static_cast<int64_t>(wrote - counted_wrote_));
  counted_read_ = read;
  counted_wrote_ = wrote;
}

base::Duration ClientImpl::Silence() const {
  if (pump_fd_ >= 0) {
    auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pumped_in_->load()));
    return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - at);
  }
  std::lock_guard<std::mutex> lk(stat_mu_);
  if (stat_fd_ < 0) return base::Duration::max();
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(stat_fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return base::Duration::max();
  // The kernel's time since the last segment that carried data.
  return std::chrono::milliseconds(ti.tcpi_last_data_recv);
}

int64_t ClientImpl::Unsent() const {
  std::lock_guard<std::mutex> lk(stat_mu_);
  int n = 0;
  if (stat_fd_ < 0 || ::ioctl(stat_fd_, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

int64_t ClientImpl::Acked() const {
  if (pump_fd_ >= 0) return pumped_out_->load();
  std::lock_guard<std::mutex> lk(stat_mu_);
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (stat_fd_ < 0 || ::getsockopt(stat_fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return static_cast<int64_t>(ti.tcpi_bytes_acked);
}

void ClientImpl::RefreshCounts() {
  auto done = base::MakeChan<base::Unit>(1);
  if (!PostOrFail([this, done] {
        SampleCounts();
        (void)done.TrySend(base::Unit{});
      },
                  [done](const base::Error&) { (void)done.TrySend(base::Unit{}); })) {
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  base::Select(base::OnRecv(done), base::OnDone(ctx));
  cancel();
}

void ClientImpl::StartPumps() {
  // The pumps: transport to libssh and back. When either side ends, both
  // ends are shut so that libssh and the transport see it.
  // The pumps hold what they use, not the client, so that a client nobody
  // holds any more can go away.
  struct PumpEnds {
    base::net::StreamPtr conn;
    int fd;
    std::shared_ptr<std::atomic<int64_t>> in_at;
    std::shared_ptr<std::atomic<int64_t>> out_total;
  };
  pumped_in_->store(std::chrono::steady_clock::now().time_since_epoch().count());
  auto ends = std::make_shared<PumpEnds>(PumpEnds{conn_, pump_fd_, pumped_in_, pumped_out_});
  // Each pump lets go of the transport before it counts as ended, so that
  // the session's end is the transport's too.
  pumps_.Go(
      [self = ends]() mutable {
        std::vector<char> buf(kPumpBuffer);
        for (;;) {
          auto n = self->conn->Read(buf.data(), buf.size());
          if (!n) break;
          if (*n > 0) self->in_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
          size_t off = 0;
          while (off < *n) {
            ssize_t w = ::send(self->fd, buf.data() + off, *n - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) goto out;
            off += static_cast<size_t>(w);
          }
        }
      out:
        ::shutdown(self->fd, SHUT_WR);
        self.reset();
      },
      "ssh-pump-in");
  pumps_.Go(
      [self = ends]() mutable {
        std::vector<char> buf(kPumpBuffer);
        for (;;) {
          ssize_t n = ::recv(self->fd, buf.data(), std::min(buf.size(), kPumpOutChunk), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          if (!self->conn->Write(buf.data(), static_cast<size_t>(n))) break;
          self->out_total->fetch_add(n);
        }
        // libssh is done with the transport (or it failed): end it, which
        // also ends the other pump.
        (void)self->conn->Close();
        ::shutdown(self->fd, SHUT_RDWR);
        self.reset();
      },
      "ssh-pump-out");

}


base::Error ClientImpl::Handshake(const base::Context& ctx, base::net::StreamPtr conn, const std::string& addr,
                                  const ClientConfig& cfg) {
  conn_ = std::move(conn);
  remote_ = conn_->RemoteAddress().empty() ? addr : conn_->RemoteAddress();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Errorf("ssh: eventfd: {}", std::strerror(errno));
  reader_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // none: readers wait on their streams
  loop_ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop_ep_ < 0) return base::Errorf("ssh: epoll: {}", std::strerror(errno));

  lib_fd_ = AdoptSocket();
  if (lib_fd_ >= 0) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(lib_fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
      std::lock_guard<std::mutex> lk(stat_mu_);
      stat_fd_ = lib_fd_;
    }
  }
  if (lib_fd_ < 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Errorf("ssh: socketpair: {}", std::strerror(errno));
    }
    int big = 4 << 20;
    for (int fd : sv) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, fd == sv[0] ? &kPairOut : &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    lib_fd_ = sv[0];
    pump_fd_ = sv[1];
    {
      std::lock_guard<std::mutex> lk(stat_mu_);
      stat_fd_ = lib_fd_;  // its send queue: what the pump has not taken yet
    }
    StartPumps();
  }
  epoll_event wake{.events = EPOLLIN, .data = {.fd = wake_fd_}};
  epoll_event sock{.events = 0, .data = {.fd = lib_fd_}};
  if (::epoll_ctl(loop_ep_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
      ::epoll_ctl(loop_ep_, EPOLL_CTL_ADD, lib_fd_, &sock) != 0) {
    return base::Errorf("ssh: epoll: {}", std::strerror(errno));
  }

  // The context bounds the handshake by ending the transport.
  auto stop = base::AfterFunc(ctx, [c = conn_] { (void)c->Close(); });
  auto fail = [&](base::Error e) {
    stop();
    (void)conn_->Close();
    if (ctx.Err()) e = base::Wrap(ctx.Err(), e.Message());
    return e;
  };

  s_ = ssh_new();
  if (!s_) return fail(base::New("ssh: cannot make a session"));
  int verbosity = SSH_LOG_NOLOG;
  int fd = lib_fd_;
  int no = 0;
  long timeout = 24 * 3600;  // the context bounds the handshake, not libssh
  std::string algos;
  if (cfg.host_key_algorithms.empty()) {
    algos = cfg.signer ? cfg.signer->Public().type : "ssh-ed25519";
  } else {
    for (auto& a : cfg.host_key_algorithms) algos += (algos.empty() ? "" : ",") + a;
  }
  std::string host = addr;
  int port = 22;
  SplitHostPort(addr, &host, &port);
  ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s_, SSH_OPTIONS_HOST, host.empty() ? "worker" : host.c_str());
  ssh_options_set(s_, SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  ssh_options_set(s_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algos.c_str());
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s_, SSH_OPTIONS_FD, &fd);
  // AES-GCM first: with the CPU's AES instructions it costs both ends a
  // fraction of what ChaCha20-Poly1305 does per byte (a streamed body moves
  // about a third faster), and a worker that lacks it still gets the rest.
  ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  if (ssh_connect(s_) != SSH_OK) return fail(base::Errorf("ssh: handshake failed: {}", LibError(s_)));
  if (const char* banner = ssh_get_serverbanner(s_)) server_version_ = banner;

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK || !key) {
    return fail(base::Errorf("ssh: handshake failed: no host key: {}", LibError(s_)));
  }
  PublicKey pub;
  pub.type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    if (auto wire = base::Base64Decode(b64)) pub.wire = *wire;
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  if (cfg.host_key_callback) {
    if (auto err = cfg.host_key_callback(addr, remote_, pub)) {
      return fail(base::Wrap(err, "ssh: handshake failed"));
    }
  }

  if (!cfg.signer) return fail(base::New("ssh: unable to authenticate: no key"));
  int rc = ssh_userauth_publickey(s_, nullptr, cfg.signer->impl()->key);
  if (rc != SSH_AUTH_SUCCESS) {
    return fail(base::Errorf("ssh: unable to authenticate: attempted methods [none publickey], no supported "
                             "methods remain: {}",
                             LibError(s_)));
  }
  stop();
  if (ctx.Err()) return fail(base::Wrap(ctx.Err(), "ssh: handshake failed"));
  ssh_set_blocking(s_, 0);
  return base::Error();
}

void ClientImpl::Abort() {
  std::deque<Op> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    left.swap(ops_);
  }
  for (auto& op : left) {
    if (op.fail) op.fail(ErrClientClosed());
  }
  ForgetStatFd();
  if (s_) {
    ssh_free(s_);
    s_ = nullptr;
  } else if (lib_fd_ >= 0) {
    ::close(lib_fd_);
  }
  if (conn_) (void)conn_->Close();
  if (pump_fd_ >= 0) ::shutdown(pump_fd_, SHUT_RDWR);
  pumps_.Wait();
  if (pump_fd_ >= 0) ::close(pump_fd_);
  (void)done_.Close();
}

namespace {

thread_local bool on_session_loop = false;

// The session loops still running. The process's exit closes them and waits
// for their ends (a few seconds at most): a loop frees libssh's and
// OpenSSL's state as it ends, and OpenSSL frees its own locks at exit. The
// exit hook is set at the first loop's start, after OpenSSL has set its
// own, so it runs first.
class Loops {
 public:
  static Loops& Get() {
    // Leaked on purpose: loops use it until the process ends.
    static Loops* l = new Loops();
    return *l;
  }
  void Add(const std::shared_ptr<ClientImpl>& c) {
    std::call_once(hook_, [] { std::atexit([] { Get().EndAll(); }); });
    std::lock_guard<std::mutex> lk(mu_);
    live_[c.get()] = c;
  }
  void Remove(ClientImpl* c) {
    std::lock_guard<std::mutex> lk(mu_);
    live_.erase(c);
    if (live_.empty()) cv_.notify_all();
  }

 private:
  void EndAll() {
    if (on_session_loop) return;  // exit from a loop cannot wait for it
    std::vector<std::shared_ptr<ClientImpl>> open;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [p, w] : live_) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) (void)c->Close();
    open.clear();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return live_.empty(); });
  }

  std::once_flag hook_;
  std::mutex mu_;  // guards live_
  std::condition_variable cv_;
  std::map<ClientImpl*, std::weak_ptr<ClientImpl>> live_;
};

}  // namespace

void ClientImpl::StartLoop() {
  auto self = shared_from_this();
  Loops::Get().Add(self);
  base::Go(
      [self]() mutable {
        on_session_loop = true;
        self->Loop();
        on_session_loop = false;
        Loops::Get().Remove(self.get());
      },
      "ssh-session");
}

// ---- the I/O task ----------------------------------------------------------

size_t ClientImpl::WriteDirect(ChanShared& sh, const char* p, size_t n) {
  std::lock_guard<std::mutex> lib(lib_mu_);
  IoChannel* c = sh.io;
  if (!c || !c->ch || c->pending_off < c->pending.size() || c->eof_sent) return 0;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    if (!sh.out.empty() || sh.closed || sh.err || sh.want_eof || sh.remote_closed) return 0;
  }
  const bool was_dirty = dirty_;
  dirty_ = false;
  // libssh still holds what the socket refused: the loop writes it, taking
  // the channels in turn.
  if (OutPending()) {
    const bool handled = dirty_;
    dirty_ = dirty_ || was_dirty;
    TellReaders();
    if (handled) Wake();
    return 0;
  }
  int w = ssh_channel_write(c->ch, p, static_cast<uint32_t>(std::min(n, kWriteShare)));
  // libssh may have handled packets for the loop meanwhile, or kept bytes
  // the socket did not take: the loop, asleep on the socket, must know.
  const bool wake = dirty_ || OutPending();
  dirty_ = dirty_ || was_dirty;
  TellReaders();
  if (wake) Wake();
  // A failure is left to the loop, which meets it again and reports it.
  return w > 0 ? static_cast<size_t>(w) : 0;
}

bool ClientImpl::PollBatch(ssh_event ev) {
  for (int i = 0; i < kPollBatch; ++i) {
    const size_t before = delivered_;
    int rc = ssh_event_dopoll(ev, 0);
    if (rc == SSH_ERROR && !ssh_is_connected(s_)) return false;
    if (rc != SSH_OK) break;
    // A short message just completed (an answer): likely all there is,
    // and its reader waits.
    const size_t got = delivered_ - before;
    if (got > 0 && got < kShortMessage) break;
  }
  return true;
}

namespace {

// poll(fds, 2, timeout_ms) for a reader waiting on the session's socket,
// after a short spin under the rules of the program's socket reads:
// sleeping in poll and being woken costs more than that, once per call.
int PollAnswer(base::net::detail::ReadSpin& spin, pollfd* fds, int timeout_ms) {
  using base::net::detail::ReadSpin;
  if (ReadSpin::Off()) return ::poll(fds, 2, timeout_ms);
  int n = spin.Poll(fds, 2, INT64_MAX);
  if (n != ReadSpin::kGaveUp) return n;
  const int64_t start = ReadSpin::NowUs();
  n = ::poll(fds, 2, timeout_ms);
  spin.Waited(n > 0 ? ReadSpin::NowUs() - start : INT64_MAX);
  return n;
}

}  // namespace

bool ClientImpl::AwaitOnSocket(ChanShared& sh) {
  std::unique_lock<std::mutex> lib(lib_mu_);
  if (poller_ || io_ended_ || !ev_ || reader_wake_fd_ < 0 || !sh.io) return false;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    if (sh.ReadReady()) return true;
    sh.poll_wake.store(reader_wake_fd_);
  }
  poller_ = &sh;
  SetLoopMask(loop_mask_ & ~EPOLLIN);
  const int fd = lib_fd_;
  const auto until = std::chrono::steady_clock::now() + kPollerStint;
  bool taken = true;
  for (;;) {
    if (ssh_get_fd(s_) != fd) {
      // libssh closed it: the connection ended, which the loop reports.
      taken = false;
      Wake();
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {reader_wake_fd_, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    lib.unlock();
    int n = PollAnswer(sh.spin, fds, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    lib.lock();
    if (io_ended_) break;
    if (n == 0) {
      // Nothing for it in its stint: it waits on its stream from now on.
      taken = false;
      break;
    }
    if (n > 0 && fds[1].revents) {
      uint64_t v;
      (void)!::read(reader_wake_fd_, &v, sizeof v);
    }
    if (n > 0 && fds[0].revents) {
      const bool was_dirty = dirty_;
      dirty_ = false;
      poller_reading_ = true;
      const bool alive = PollBatch(ev_);
      TellReaders();
      poller_reading_ = false;
      // What only the loop follows up (a callback's mark, a global
      // request's or a channel opening's answer, a write the peer's window
      // held back, the end) is left to it.
      bool loop_needed = !alive || dirty_ || !globals_.empty();
      for (auto& c : channels_)
        loop_needed |= c.state != IoChannel::kOpen || c.pending_off < c.pending.size();
      dirty_ = dirty_ || was_dirty;
      if (loop_needed) Wake();
    } else if (n < 0 && errno != EINTR) {
      break;
    }
    if (!sh.io) break;
    std::lock_guard<std::mutex> lk(sh.mu);
    if (sh.ReadReady()) break;
  }
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    sh.poll_wake.store(-1);
  }
  poller_ = nullptr;
  // The loop reads the socket again: its wait takes it back as it is.
  if (!io_ended_) SetLoopMask(loop_mask_ | EPOLLIN);
  return taken;
}

void ClientImpl::SetLoopMask(uint32_t mask) {
  // libssh closes the socket as the connection ends: its number may be
  // another file's by now.
  if (mask == loop_mask_ || ssh_get_fd(s_) != lib_fd_) return;
  epoll_event ev{.events = mask, .data = {.fd = lib_fd_}};
  if (::epoll_ctl(loop_ep_, EPOLL_CTL_MOD, lib_fd_, &ev) == 0) {
    loop_mask_ = mask;
  } else {
    Wake();  // the loop looks at the socket itself on its next pass
  }
}

void ClientImpl::Loop() {
  std::unique_lock<std::mutex> lib(lib_mu_);
  ssh_set_message_callback(s_, OnMessage, this);
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s_);
  ev_ = ev;
  base::Error end;
  int busy = 0;  // passes in a row that moved something
  for (;;) {
    std::deque<Op> ops;
    bool closing;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ops.swap(ops_);
      closing = closing_;
    }
    for (auto& op : ops) op.run();
    if (closing) {
      end = ErrClientClosed();
      break;
    }
    TellReaders();
    dirty_ = false;
    bool progress = !ops.empty();
    progress |= ServiceGlobal();
    progress |= ServiceChannels();
    progress |= ServiceGlobal();
    progress |= dirty_;
    if (!ssh_is_connected(s_) || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      end = base::ErrEOF();
      break;
    }
    if (progress) {
      // Passes that keep moving things still read the socket now and then.
      if (++busy > 1 && ssh_event_dopoll(ev, 0) == SSH_ERROR && !ssh_is_connected(s_)) {
        end = base::ErrEOF();
        break;
      }
      continue;
    }
    busy = 0;
    // A channel's opening has no callback of its own, and its answer may be
    // handled inside a call made for another channel: while one is under
    // way, look again soon. (Global requests are looked at last in a pass.)
    bool waiting = false;
    for (auto& c : channels_) waiting |= c.state != IoChannel::kOpen;
    // A reader waiting on the socket reads it meanwhile.
    uint32_t want = poller_ ? 0u : uint32_t{EPOLLIN};
    if (OutPending()) want |= EPOLLOUT;
    SetLoopMask(want);
    TellReaders();
    // Writers use the session while the loop waits.
    lib.unlock();
    epoll_event evs[2];
    int n = ::epoll_wait(loop_ep_, evs, 2, waiting ? 5 : -1);
    lib.lock();
    if (n < 0 && errno != EINTR) {
      end = base::Errorf("ssh: poll: {}", std::strerror(errno));
      break;
    }
    uint32_t sock = 0;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == wake_fd_) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);  // an eventfd gives its whole count at once
      } else {
        sock = evs[i].events;
      }
    }
    // Readable while a reader took the socket over: that reader reads it.
    const bool readable = sock && (!poller_ || (sock & ~EPOLLIN));
    if ((readable || waiting) && !PollBatch(ev)) {
      end = base::ErrEOF();
      break;
    }
  }
  // A reader on the socket stops looking at it: the session goes.
  io_ended_ = true;
  ev_ = nullptr;
  // Ops queued since the last swap will never run: fail their waiters.
  std::deque<Op> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    if (!err_) err_ = end;
    left.swap(ops_);
  }
  for (auto& op : left) {
    if (op.fail) op.fail(end);
  }
  TellReaders();
  FailEverything(end);
  // The session frees its channels; their callbacks go with our records.
  for (auto& c : channels_) {
    c.sh->io = nullptr;
    if (c.ch) ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  }
  if (base::Is(end, ErrClientClosed())) ssh_disconnect(s_);
  ssh_event_remove_session(ev, s_);
  ssh_event_free(ev);
  channels_.clear();
  SampleCounts();  // the last bytes, while the socket is still there
  ForgetStatFd();
  ssh_free(s_);  // frees every channel, closes lib_fd_
  s_ = nullptr;
  lib.unlock();
  (void)conn_->Close();
  if (pump_fd_ >= 0) {
    ::shutdown(pump_fd_, SHUT_RDWR);
    pumps_.Wait();
    ::close(pump_fd_);
  }
  conn_.reset();
  (void)done_.Close();
}

void ClientImpl::FailEverything(const base::Error& err) {
  for (auto& c : channels_) c.sh->Fail(err);
  for (auto& g : globals_) {
    for (auto& w : g->waiters) (void)w.TrySend({0, err});
  }
  globals_.clear();
  for (auto& [port, l] : listeners_) l->Shut();
  listeners_.clear();
}

bool ClientImpl::ServiceChannels() {
  bool progress = false;
  // Channels that wrote and still have more go behind the others: the next
  // pass offers the socket's room to those first.
  std::vector<std::list<IoChannel>::iterator> more;
  for (auto it = channels_.begin(); it != channels_.end();) {
    bool drop = false, held = false;
    progress |= ServiceChannel(*it, &drop, &held);
    if (drop) {
      it = channels_.erase(it);
      progress = true;
    } else {
      if (held) more.push_back(it);
      ++it;
    }
  }
  for (auto it : more) channels_.splice(channels_.end(), channels_, it);
  return progress;
}

bool ClientImpl::ServiceChannel(IoChannel& c, bool* drop, bool* held) {
  ChanShared& sh = *c.sh;
  if (c.state != IoChannel::kOpen) {
    int rc;
    const char* what = "ssh: open channel";
    if (c.state == IoChannel::kPty) {
      what = "ssh: request pty";
      rc = ssh_channel_request_pty_size(c.ch, c.host.c_str(), c.columns, c.port);
    } else if (c.state == IoChannel::kExecing && c.kind == IoChannel::kShell) {
      what = "ssh: start shell";
      rc = ssh_channel_request_shell(c.ch);
    } else if (c.state == IoChannel::kOpening) {
      switch (c.kind) {
        case IoChannel::kTCP:
          rc = ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0);
          break;
        case IoChannel::kUnix:
          rc = ssh_channel_open_forward_unix(c.ch, c.host.c_str(), "127.0.0.1", 0);
          break;
        default:
          rc = ssh_channel_open_session(c.ch);
      }
    } else {
      rc = ssh_channel_request_exec(c.ch, c.host.c_str());
    }
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      sh.Opened(base::Errorf("{}: {}", what, LibError(s_)));
      FreeChannel(c);
      *drop = true;
      return true;
    }
    if (c.state == IoChannel::kOpening && c.kind == IoChannel::kSession) {
      c.state = IoChannel::kExecing;
      return true;
    }
    if (c.state == IoChannel::kOpening && c.kind == IoChannel::kShell) {
      c.state = IoChannel::kPty;
      return true;
    }
    if (c.state == IoChannel::kPty) {
      c.state = IoChannel::kExecing;
      return true;
    }
    c.state = IoChannel::kOpen;
    sh.io = &c;
    sh.Opened(base::Error());
    return true;
  }

  bool progress = false;
  // What the users of the stream asked for.
  bool user_closed, want_eof;
  size_t in_room;
  bool took = false;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    user_closed = sh.closed;
    want_eof = sh.want_eof;
    if (c.pending_off >= c.pending.size() && !sh.out.empty()) {
      c.pending.clear();
      c.pending.swap(sh.out);
      c.pending_off = 0;
      took = true;
      progress = true;
    }
    size_t held = sh.in.size() - sh.in_off;
    in_room = held >= kInHigh ? 0 : kInHigh - held;
    sh.io_paused = in_room == 0;
    took = took && sh.writers_waiting > 0;
  }
  if (took) sh.room_cv.notify_all();
  if (user_closed) {
    ssh_channel_close(c.ch);
    FreeChannel(c);
    *drop = true;
    return true;
  }

  // Write what is waiting, as far as the peer's window allows and while the
  // socket takes what libssh has.
  base::Error failure;
  bool wrote = false;
  while (c.pending_off < c.pending.size()) {
    if (OutPending()) {
      *held = wrote;
      break;
    }
    size_t len = std::min(c.pending.size() - c.pending_off, kWriteShare);
    int w = ssh_channel_write(c.ch, c.pending.data() + c.pending_off, static_cast<uint32_t>(len));
    if (w == SSH_AGAIN) break;
    if (w == SSH_ERROR || w < 0) {
      if (!ssh_channel_is_open(c.ch)) break;  // the peer closed: reads say so
      failure = base::Errorf("ssh: write channel: {}", LibError(s_));
      break;
    }
    if (w == 0) break;
    c.pending_off += static_cast<size_t>(w);
    progress = wrote = true;
  }
  if (!failure && want_eof && !c.eof_sent && c.pending_off >= c.pending.size()) {
    bool out_empty;
    {
      std::lock_guard<std::mutex> lk(sh.mu);
      out_empty = sh.out.empty();
    }
    if (out_empty) {
      ssh_channel_send_eof(c.ch);
      c.eof_sent = true;
      progress = true;
    }
  }

  // Read what has come, as far as the reader keeps up.
  std::string got, got_err;
  bool eof_now = false;
  char buf[kReadChunk];
  const bool look = c.readable;
  c.in_read = true;
  if (!c.eof_seen) {
    // The flag drops before each read: a callback run inside it sets it again.
    while (!failure && c.readable && got.size() < in_room) {
      c.readable = false;
      int n = ssh_channel_read_nonblocking(c.ch, buf,
                                           static_cast<uint32_t>(std::min(sizeof buf, in_room - got.size())), 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        c.readable = true;
        continue;
      }
      if (n == SSH_EOF) eof_now = true;
      else if (n < 0 && n != SSH_AGAIN) failure = base::Errorf("ssh: read channel: {}", LibError(s_));
      break;
    }
    if (!eof_now && !failure && got.size() < in_room && ssh_channel_is_closed(c.ch) &&
        ssh_channel_poll(c.ch, 0) <= 0) {
      eof_now = true;
    }
  }
  const bool session = c.kind == IoChannel::kSession || c.kind == IoChannel::kShell;
  if (session && !failure && look) {
    for (;;) {
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 1);
      if (n <= 0) break;
      got_err.append(buf, static_cast<size_t>(n));
    }
  }
  if (eof_now) c.eof_seen = true;
  // The peer's close ends the channel once its data has all been read.
  const bool finished = failure || (c.eof_seen && ssh_channel_is_closed(c.ch));
  int exit_status = -1;
  if (session && (eof_now || finished)) exit_status = ssh_channel_get_exit_status(c.ch);
  if (!got.empty() || !got_err.empty() || eof_now || finished) {
    progress = true;
    sh.Answered();
    {
      std::lock_guard<std::mutex> lk(sh.mu);
      if (sh.in_off > 0 && sh.in_off == sh.in.size()) {
        sh.in.clear();
        sh.in_off = 0;
      }
      if (sh.in.empty()) sh.in.swap(got);
      else sh.in.append(got);
      if (sh.err_text.size() < kStderrMax) sh.err_text.append(got_err.substr(0, kStderrMax - sh.err_text.size()));
      if (c.eof_seen) sh.in_eof = true;
      if (exit_status >= 0) sh.exit_status = exit_status;
      if (finished) sh.remote_closed = true;
      if (failure) sh.err = failure;
    }
    // After the unlock: a reader woken under the lock would only block on
    // it again, one more task switch per delivery.
    sh.Tell();
    if (finished) sh.room_cv.notify_all();
  }
  c.in_read = false;
  if (finished) {
    FreeChannel(c);
    *drop = true;
    return true;
  }
  return progress;
}

// One global request at a time is what libssh keeps state for.
bool ClientImpl::ServiceGlobal() {
  bool progress = false;
  while (!globals_.empty()) {
    auto& g = *globals_.front();
    int rc;
    int bound = 0;
    switch (g.kind) {
      case GlobalReq::kKeepAlive:
        if (!g.sent) {
          // Sends "keepalive@openssh.com" wanting a reply and leaves the
          // session's one global-request slot pending; the next global
          // request call then waits on that reply instead of sending.
          ssh_send_keepalive(s_);
          g.sent = true;
        }
        rc = ssh_channel_cancel_forward(s_, "keepalive.invalid", 0);
        break;
      case GlobalReq::kListen:
        rc = ssh_channel_listen_forward(s_, g.host.empty() ? nullptr : g.host.c_str(), g.port, &bound);
        break;
      default:
        rc = ssh_channel_cancel_forward(s_, g.host.c_str(), g.port);
    }
    if (rc == SSH_AGAIN) return progress;
    base::Error err;
    if (g.kind == GlobalReq::kListen && rc != SSH_OK) {
      err = base::Errorf("ssh: tcpip-forward request denied by peer: {}", LibError(s_));
    } else if (g.kind == GlobalReq::kListen && bound == 0) {
      bound = g.port;
    }
    if (!ssh_is_connected(s_)) err = base::ErrEOF();
    if (g.on_answer) g.on_answer(bound, err);
    for (auto& w : g.waiters) (void)w.TrySend({bound, err});
    globals_.pop_front();
    progress = true;
  }
  return progress;
}

namespace {

void MarkReadable(void* self) {
  auto* c = static_cast<IoChannel*>(self);
  c->readable = true;
  *c->dirty = true;
}
// A forwarded connection's data goes to its reader from here, with no read
// of the loop's after it (each empty read polls the socket). Only while
// libssh holds nothing older of the channel, and as far as the reader's
// buffer has room; the rest stays in libssh for the loop to read.
int TakeData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
  auto* c = static_cast<IoChannel*>(self);
  const bool forward = c->kind == IoChannel::kTCP || c->kind == IoChannel::kUnix || c->kind == IoChannel::kAccepted;
  if (is_stderr || !forward || c->state != IoChannel::kOpen || c->readable || c->in_read || c->eof_seen) {
    MarkReadable(self);
    return 0;
  }
  ChanShared& sh = *c->sh;
  size_t took = 0, held_now = 0;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    if (!sh.closed) {
      if (sh.in_off > 0 && sh.in_off == sh.in.size()) {
        sh.in.clear();
        sh.in_off = 0;
      }
      size_t held = sh.in.size() - sh.in_off;
      took = held >= kInHigh ? 0 : std::min<size_t>(len, kInHigh - held);
      sh.in.append(static_cast<const char*>(data), took);
      if (len > 0) sh.Answered();
      held_now = held + took;
      *c->delivered += took;
    }
  }
  if (took > 0 && held_now >= kTellAt) {
    sh.Tell();
  } else if (took > 0 && !c->untold) {
    c->untold = true;
    c->untold_list->push_back(c);
  }
  if (took < len) MarkReadable(self);
  return static_cast<int>(took);
}
void MarkDirtyEOF(ssh_session, ssh_channel, void* self) { MarkReadable(self); }
void MarkDirtyStatus(ssh_session, ssh_channel, int, void* self) { MarkReadable(self); }
// libssh says so after every flush: only a write stopped by the window
// cares, or each packet would cost the loop another turn.
int MarkDirtyWindow(ssh_session, ssh_channel, uint32_t, void* self) {
  auto* c = static_cast<IoChannel*>(self);
  if (c->pending_off < c->pending.size()) *c->dirty = true;
  return 0;
}

}  // namespace

// libssh keeps a freed channel that the peer has not closed yet, and goes
// on calling its callbacks when the peer's close or data comes: ours live in
// c, which goes now, so they are taken off first.
void ClientImpl::TellReaders() {
  for (IoChannel* c : untold_) {
    c->untold = false;
    // The reader watching the socket, itself handling what came, needs no
    // wake-up (it would find it waiting at its next wait).
    if (poller_reading_ && c->sh.get() == poller_) c->sh->cv.notify_all();
    else c->sh->Tell();
  }
  untold_.clear();
}

void ClientImpl::FreeChannel(IoChannel& c) {
  if (c.untold) {
    untold_.erase(std::find(untold_.begin(), untold_.end(), &c));
    c.untold = false;
    c.sh->Tell();
  }
  c.sh->io = nullptr;
  ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
}

void ClientImpl::Watch(IoChannel& c) {
  ssh_callbacks_init(&c.callbacks);
  c.dirty = &dirty_;
  c.untold_list = &untold_;
  c.delivered = &delivered_;
  c.callbacks.userdata = &c;
  c.callbacks.channel_data_function = TakeData;
  c.callbacks.channel_eof_function = MarkDirtyEOF;
  c.callbacks.channel_close_function = MarkDirtyEOF;
  c.callbacks.channel_exit_status_function = MarkDirtyStatus;
  c.callbacks.channel_write_wontblock_function = MarkDirtyWindow;
  ssh_set_channel_callbacks(c.ch, &c.callbacks);
}

// Channels the server opens for a remote listener arrive as messages.
int ClientImpl::OnMessage(ssh_session, ssh_message msg, void* data) {
  auto* self = static_cast<ClientImpl*>(data);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // the default answer: refused
  }
  self->dirty_ = true;
  int dport = ssh_message_channel_request_open_destination_port(msg);
  auto it = self->listeners_.find(dport);
  if (it == self->listeners_.end()) return 1;
  const char* orig = ssh_message_channel_request_open_originator(msg);
  int oport = ssh_message_channel_request_open_originator_port(msg);
  auto sh = std::make_shared<ChanShared>();
  sh->awaits = self->awaits_;
  auto stream = std::make_shared<ChannelStream>(self->shared_from_this(), sh, it->second->Address(),
                                                std::string(orig ? orig : "") + ":" + std::to_string(oport));
  if (!it->second->Offer(stream)) return 1;  // nobody accepts: refuse
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) {
    sh->Fail(base::Errorf("ssh: accept channel: {}", LibError(self->s_)));
    return 0;
  }
  self->channels_.push_back(IoChannel{.kind = IoChannel::kAccepted, .state = IoChannel::kOpen, .sh = sh, .ch = ch});
  self->Watch(self->channels_.back());
  sh->io = &self->channels_.back();
  sh->Opened(base::Error());
  return 0;
}

void ClientImpl::AddGlobal(std::shared_ptr<GlobalReq> r) {
  // Keep-alives asked for while one is under way share its answer.
  if (r->kind == GlobalReq::kKeepAlive) {
    for (auto& g : globals_) {
      if (g->kind == GlobalReq::kKeepAlive) {
        g->waiters.insert(g->waiters.end(), r->waiters.begin(), r->waiters.end());
        return;
      }
    }
  }
  globals_.push_back(std::move(r));
}

// ---- public operations -----------------------------------------------------

base::Result<std::shared_ptr<ChanShared>> ClientImpl::OpenChannel(const base::Context& ctx, IoChannel::Kind kind,
                                                                  std::string host, int port, int columns) {
  // An ended call asks the worker for nothing: its answer could come first
  // and hide why the call ended, or open a channel nobody will use.
  if (base::Error ended = ctx.Err()) return ended;
  auto sh = std::make_shared<ChanShared>();
  sh->shell = kind == IoChannel::kShell;
  sh->awaits = awaits_;
  sh->Awaits();
  bool queued = PostOrFail(
      [this, sh, kind, host = std::move(host), port, columns] {
        ssh_channel ch = ssh_channel_new(s_);
        if (!ch) {
          sh->Opened(base::Errorf("ssh: open channel: {}", LibError(s_)));
          return;
        }
        channels_.push_back(IoChannel{.kind = kind, .sh = sh, .ch = ch, .host = host, .port = port, .columns = columns});
        Watch(channels_.back());
      },
      [sh](const base::Error& err) { sh->Fail(err); });
  if (!queued) return EndedError();
  if (auto err = sh->WaitOpened(ctx)) {
    // Whatever the I/O task still does with it, nobody will use it.
    sh->CloseFromUser();
    Wake();
    return err;
  }
  return sh;
}

base::Result<base::net::StreamPtr> ClientImpl::Dial(const base::Context& ctx, const std::string& network,
                                                    const std::string& address) {
  if (network == "unix") {
    auto sh = OpenChannel(ctx, IoChannel::kUnix, address, 0);
    if (!sh) return sh.error();
    return base::net::StreamPtr(std::make_shared<ChannelStream>(shared_from_this(), *sh, "", address));
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Errorf("ssh: unsupported network {}", network);
  }
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) return base::Errorf("ssh: address {}: missing port in address", address);
  auto sh = OpenChannel(ctx, IoChannel::kTCP, host, port);
  if (!sh) return sh.error();
  return base::net::StreamPtr(std::make_shared<ChannelStream>(shared_from_this(), *sh, "", address));
}

base::Result<SessionPtr> ClientImpl::Exec(const base::Context& ctx, const std::string& command) {
  auto sh = OpenChannel(ctx, IoChannel::kSession, command, 0);
  if (!sh) return sh.error();
  return SessionPtr(std::make_shared<ChannelStream>(shared_from_this(), *sh, "", remote_));
}

base::Result<SessionPtr> ClientImpl::Shell(const base::Context& ctx, const std::string& term, int rows,
                                           int columns) {
  auto sh = OpenChannel(ctx, IoChannel::kShell, term, rows, columns);
  if (!sh) return sh.error();
  return SessionPtr(std::make_shared<ChannelStream>(shared_from_this(), *sh, "", remote_));
}

void ClientImpl::Resize(std::shared_ptr<ChanShared> sh, int rows, int columns) {
  Post([this, sh = std::move(sh), rows, columns] {
    for (auto& c : channels_) {
      if (c.sh == sh && c.ch && c.state == IoChannel::kOpen) {
        ssh_channel_change_pty_size(c.ch, columns, rows);
        dirty_ = true;
      }
    }
  });
}

base::Result<base::net::ListenerPtr> ClientImpl::Listen(const base::Context& ctx, const std::string& network,
                                                        const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Errorf("ssh: unsupported network {}", network);
  }
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) return base::Errorf("ssh: address {}: missing port in address", address);
  if (base::Error ended = ctx.Err()) return ended;
  auto req = std::make_shared<GlobalReq>();
  req->kind = GlobalReq::kListen;
  req->host = host;
  req->port = port;
  // The I/O task registers the listener as the answer comes, so that no
  // forwarded connection can arrive before it exists.
  auto slot = base::MakeChan<std::shared_ptr<RemoteListener>>(1);
  std::weak_ptr<ClientImpl> weak = shared_from_this();
  req->on_answer = [this, weak, host, slot](int bound, const base::Error& err) {
    if (err) return;
    auto l = std::make_shared<RemoteListener>(weak, host, bound);
    listeners_[bound] = l;
    (void)slot.TrySend(l);
  };
  auto result = base::MakeChan<std::pair<int, base::Error>>(1);
  req->waiters.push_back(result);
  if (!PostOrFail([this, req] { AddGlobal(req); }, FailGlobal(req))) return EndedError();
  std::optional<std::pair<int, base::Error>> got;
  base::Select(base::OnRecv(result, [&](std::optional<std::pair<int, base::Error>> v) {
                 got = v ? *v : std::make_pair(0, EndedError());
               }),
               base::OnDone(ctx));
  if (!got) {
    // The answer may still come: give the forward back then.
    base::Go(
        [result, slot] {
          auto v = result.Recv();
          std::optional<std::shared_ptr<RemoteListener>> l;
          if (v && !v->second && slot.TryRecv(&l) && l && *l) (void)(*l)->Close();
        },
        "ssh-listen-abandon");
    return ctx.Err();
  }
  if (got->second) return got->second;
  std::optional<std::shared_ptr<RemoteListener>> l;
  if (!slot.TryRecv(&l) || !l) return EndedError();
  return base::net::ListenerPtr(*l);
}

void ClientImpl::CancelListener(RemoteListener* l) {
  int port = l->port();
  std::string host = l->Address().substr(0, l->Address().rfind(':'));
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  Post([this, port, host, l] {
    auto it = listeners_.find(port);
    if (it != listeners_.end() && it->second.get() == l) listeners_.erase(it);
    auto cancel = std::make_shared<GlobalReq>();
    cancel->kind = GlobalReq::kCancel;
    cancel->host = host;
    cancel->port = port;
    AddGlobal(cancel);
  });
}

base::Error ClientImpl::KeepAlive(const base::Context& ctx) {
  if (base::Error ended = ctx.Err()) return ended;
  auto req = std::make_shared<GlobalReq>();
  req->kind = GlobalReq::kKeepAlive;
  auto result = base::MakeChan<std::pair<int, base::Error>>(1);
  req->waiters.push_back(result);
  if (!PostOrFail([this, req] { AddGlobal(req); }, FailGlobal(req))) return EndedError();
  base::Error err;
  base::Select(base::OnRecv(result,
                            [&](std::optional<std::pair<int, base::Error>> v) {
                              if (v) err = v->second;
                            }),
               base::OnRecv(done_, [&](std::optional<base::Unit>) { err = EndedError(); }),
               base::OnDone(ctx, [&] { err = ctx.Err(); }));
  return err;
}

base::Error ClientImpl::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_ || closing_) return base::Error();
    closing_ = true;
  }
  Wake();
  return base::Error();
}

namespace {

// What callers hold: the last handle going away closes the connection.
class ClientHandle : public Client {
 public:
  explicit ClientHandle(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  ~ClientHandle() override { (void)impl_->Close(); }
  base::Result<base::net::StreamPtr> Dial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) override {
    return impl_->Dial(ctx, network, address);
  }
  base::Result<base::net::ListenerPtr> Listen(const base::Context& ctx, const std::string& network,
                                              const std::string& address) override {
    return impl_->Listen(ctx, network, address);
  }
  base::Result<SessionPtr> Exec(const base::Context& ctx, const std::string& command) override {
    return impl_->Exec(ctx, command);
  }
  base::Result<SessionPtr> Shell(const base::Context& ctx, const std::string& term, int rows,
                                 int columns) override {
    return impl_->Shell(ctx, term, rows, columns);
  }
  base::Error KeepAlive(const base::Context& ctx) override { return impl_->KeepAlive(ctx); }
  base::Duration Silence() const override { return impl_->Silence(); }
  int64_t Unsent() const override { return impl_->Unsent(); }
  int64_t Acked() const override { return impl_->Acked(); }
  int64_t AwaitingAnswers() const override { return impl_->AwaitingAnswers(); }
  base::Chan<base::Unit> AwaitStarted() const override { return impl_->AwaitStarted(); }
  base::Error Close() override { return impl_->Close(); }
  base::Chan<base::Unit> Done() const override { return impl_->Done(); }
  base::Error Err() const override { return impl_->Err(); }
  std::string RemoteAddress() const override { return impl_->RemoteAddress(); }
  std::string ServerVersion() const override { return impl_->ServerVersion(); }

 private:
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace

base::Result<ClientPtr> NewClientConn(const base::Context& ctx, base::net::StreamPtr conn, const std::string& addr,
                                      const ClientConfig& config) {
  auto c = std::make_shared<ClientImpl>();
  if (auto err = c->Handshake(ctx, std::move(conn), addr, config)) {
    c->Abort();
    return err;
  }
  c->StartLoop();
  return ClientPtr(std::make_shared<ClientHandle>(c));
}

}  // namespace rvsdk::ssh
