#include "desktop/cmd/ui/connect/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <sstream>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/lease/sessionid.h"
#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/token/sources.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/worker_lease.h"
#include "base/fs.h"
#include "base/task.h"
#include "desktop/cmd/ui/connect/shell.h"
#include "rvsdk/connection/connection.h"

namespace desktop::cmd::ui::connect {
namespace {

namespace lease = agent::lease;
namespace discovery = agent::discovery;
namespace tunnel = agent::tunnel;
using agent::logs::Slog;

// Where the host keys of workers met by earlier runs are kept, beside the
// state file: one "<worker id> <public key>" line each.
constexpr char kHostKeysFile[] = "worker_host_keys";

bool WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Each SIGINT of the action calls interrupt, a SIGTERM terminate; the
// previous handling of SIGINT comes back when the watch ends. One watch at a
// time per process. The program's entry blocks both signals in every thread
// (so that only its watchers see them): a blocked signal is read from a
// signalfd; a SIGINT that is not blocked reaches the handler. Either way the
// same task acts.
class InterruptWatch {
 public:
  InterruptWatch(base::CancelFunc cancel, base::CancelFunc terminate) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    pipe_ = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_);
    int rd = fds_[0], sfd = sfd_;
    task_ = base::Go(
        [rd, sfd, cancel, terminate] {
          for (;;) {
            pollfd p[2] = {{rd, POLLIN, 0}, {sfd, POLLIN, 0}};
            if (::poll(p, sfd >= 0 ? 2 : 1, -1) < 0) {
              if (errno == EINTR) continue;
              return;
            }
            if (p[1].revents & POLLIN) {
              signalfd_siginfo info;
              if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM) terminate();
                else cancel();
              }
            }
            if (p[0].revents) {
              char c = 0;
              ssize_t n = ::read(rd, &c, 1);
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0 || c == 'q') return;
              cancel();
            }
          }
        },
        "connect-interrupt");
  }
  ~InterruptWatch() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &old_, nullptr);
    pipe_ = -1;
    char q = 'q';
    (void)!::write(fds_[1], &q, 1);
    task_.Wait();
    ::close(fds_[0]);
    ::close(fds_[1]);
    if (sfd_ >= 0) ::close(sfd_);
  }

 private:
  static void OnSignal(int) {
    int saved = errno;
    char i = 'i';
    int fd = pipe_;
    if (fd >= 0) (void)!::write(fd, &i, 1);
    errno = saved;
  }
  static inline std::atomic<int> pipe_{-1};
  int fds_[2] = {-1, -1};
  int sfd_ = -1;
  struct sigaction old_ {};
  base::Task task_;
};

// The lease as the connection kit takes it, with the host key pinned under
// the worker id that was asked for.
class PinnedLease : public rvsdk::connection::Lease {
 public:
  PinnedLease(lease::SpecificEndpointsLease l, std::string id) : lease_(std::move(l)), id_(std::move(id)) {}
  std::vector<base::url::URL> Endpoints() const override { return lease_.Endpoints(); }
  std::string ID() const override { return id_; }

 private:
  lease::SpecificEndpointsLease lease_;
  std::string id_;
};

// Pins kept in a file of the state folder ("" when the store has none).
class HostKeyFile {
 public:
  HostKeyFile(std::string path, Slog log) : path_(std::move(path)), log_(std::move(log)) {}

  // Pins the key an earlier run met for id, so that the kit refuses another.
  void Load(const std::string& id) {
    if (path_.empty()) return;
    auto text = base::fs::ReadFile(path_);
    if (!text) return;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.find(' ');
      if (sp == std::string::npos || line.substr(0, sp) != id) continue;
      auto key = rvsdk::ssh::ParseAuthorizedKey(line.substr(sp + 1));
      if (key) rvsdk::connection::PinHostKey(id, *key);
      else log_.Warn("Ignoring a malformed worker host key", "worker_id", id);
    }
  }
  // Keeps the key the connection pinned for id, when it is new.
  void Save(const std::string& id) {
    if (path_.empty()) return;
    auto key = rvsdk::connection::PinnedHostKey(id);
    if (!key) return;
    std::map<std::string, std::string> keys;
    if (auto text = base::fs::ReadFile(path_)) {
      std::istringstream in(*text);
      std::string line;
      while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (sp != std::string::npos) keys[line.substr(0, sp)] = line.substr(sp + 1);
      }
    }
    std::string line = key->AuthorizedKey();
    if (keys[id] == line) return;
    keys[id] = line;
    std::string out;
    for (const auto& [k, v] : keys) out += k + " " + v + "\n";
    if (auto err = base::fs::WriteFileAtomic(path_, out, 0600))
      log_.Warn("Failed to keep the worker's host key", "err", err, "worker_id", id);
  }

 private:
  std::string path_;
  Slog log_;
};

// Closes the SSH connection once its keep-alive has failed for good, so
// that the shell's streams end instead of waiting on a dead peer.
class CloseOnKeepAliveFailure : public rvsdk::connection::StatusReporter {
 public:
  void ReportError(const base::Error&) override {
    std::lock_guard lk(mu_);
    failed_ = true;
    if (client_) (void)client_->Close();
  }
  void ReportLatency(base::Duration) override {}
  void Set(rvsdk::ssh::ClientPtr c) {
    std::lock_guard lk(mu_);
    client_ = std::move(c);
    if (failed_) (void)client_->Close();
  }

 private:
  std::mutex mu_;  // guards client_ and failed_
  rvsdk::ssh::ClientPtr client_;
  bool failed_ = false;
};

}  // namespace

std::string SanitizeForTerminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') out += '\r';
      continue;
    }
    if (c == 0x1b) {
      if (i + 1 >= text.size()) break;
      unsigned char k = static_cast<unsigned char>(text[++i]);
      if (k == '[') {  // CSI: parameters, then a final byte
        while (i + 1 < text.size()) {
          unsigned char f = static_cast<unsigned char>(text[++i]);
          if (f >= 0x40 && f <= 0x7e) break;
        }
      } else if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {  // strings up to BEL or ST
        while (i + 1 < text.size()) {
          unsigned char f = static_cast<unsigned char>(text[++i]);
          if (f == 0x07) break;
          if (f == 0x1b && i + 1 < text.size() && text[i + 1] == '\\') {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls in UTF-8 (U+0080 to U+009F).
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<std::string> ConnectArgv(const std::string& executable, const std::string& lease_id) {
  return {executable, "connect", lease_id};
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return base::New("cannot find executable path");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool ValidWorkerID(const std::string& id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<lease::Lease> attachLease(const base::Context& ctx, const lease::Client& client,
                                       const std::string& worker_id, const discovery::Cloud& cloud,
                                       const rvsdk::ssh::PublicKey& pub, const Slog& log) {
  auto cps = cloud.CPs(ctx);
  if (!cps) return base::Wrap(cps.error(), "attach");
  for (const auto& cp : *cps) {
    auto l = client.ObtainLeaseConnectionDetails(ctx, cp, worker_id, tunnel::LeaseKey(pub));
    if (l) {
      log.Info("Worker found", "endpoint", cp.LeaseEndpoint, "worker_id", worker_id);
      return *l;
    }
    log.Info("Failed to connect to the worker on this control plane", "err", l.error(), "worker_id", worker_id);
  }
  return base::Errorf("worker {} not found", worker_id);
}

// ctx ends with an interrupt: until the shell is open that fails what is
// pending; afterwards it ends only the forwarding of window sizes, and the
// shell goes on until the remote side ends it or life ends.
base::Error connectShell(const base::Context& ctx, const base::Context& life, const std::string& worker_id,
                         const lease::Client& client,
                         const discovery::Cloud& cloud, const tunnel::KeyPair& keys, HostKeyFile& pins,
                         const Options& opts, const Slog& log) {
  auto l = attachLease(ctx, client, worker_id, cloud, keys.PublicKey, log);
  if (!l) return l.error();
  pins.Load(worker_id);
  auto reporter = std::make_shared<CloseOnKeepAliveFailure>();
  auto compute = rvsdk::connection::Establish(ctx, PinnedLease(lease::WithAllEndpoints(*l), worker_id),
                                              *keys.AsRVAuth(),
                                              {rvsdk::connection::WithLogger(log),
                                               rvsdk::connection::WithStatusReporter(reporter)});
  if (!compute) return base::Wrap(compute.error(), "connect to QXC worker");
  pins.Save(worker_id);
  auto ssh = (*compute)->SSHClient();
  reporter->Set(ssh);
  auto shell = newShellSession(ctx, ssh, opts.io, log);
  if (!shell) {
    (*compute)->Disconnect();
    return base::Wrap(shell.error(), "create shell session");
  }
  WriteAll(opts.io.out, kEstablished);
  // An interrupt does not end the wait (a Ctrl-C typed in raw mode reaches
  // the remote shell as a character); the caller's end does, and closing
  // the session then ends the shell.
  (*shell)->Wait(life);
  WriteAll(opts.io.out, kClosed);
  if (auto err = (*shell)->Close()) log.Debug("Closing the shell session failed", "err", err);
  (*compute)->Disconnect();
  return base::Error();
}

base::Error Run(const base::Context& parent, const std::vector<std::string>& args, const Options& opts) {
  if (args.size() != 1) return opts.help ? opts.help() : base::Error();
  if (!opts.conf) return base::New("connect: no configuration");
  const Slog& log = opts.logger;
  auto store = opts.store ? opts.store : agent::state::NewStore();
  const agent::config::Settings settings = opts.conf->Get();
  std::string token = settings.CloudToken.empty() ? store->State().CloudToken : settings.CloudToken;
  const std::string& worker_id = args[0];
  if (!ValidWorkerID(worker_id)) return base::Errorf("invalid worker id {}", base::Quote(worker_id));
  opts.conf->MarkAsReadOnly();

  // life ends with the caller or a SIGTERM (which ends an open shell too);
  // ctx also with an interrupt (which an open shell outlives).
  auto [life, endLife] = base::WithCancel(parent);
  auto [ctx, cancel] = base::WithCancel(life);
  struct Release {
    base::CancelFunc a, b;
    ~Release() {
      a();
      b();
    }
  } release{cancel, endLife};
  InterruptWatch interrupt(cancel, endLife);

  auto source = agent::token::NewEphemeralSource(token);
  if (auto t = source->Token(ctx); !t) {
    log.Error(fmt::format("Unauthorized, please re-login with the Quorvane Desktop or specify the token via config or "
                          "{} environment variable",
                          "QX_CLOUD_TOKEN"),
              "err", t.error());
    return t.error();
  }

  auto keeper = agent::broker::StartKeeper(ctx);
  auto ids = lease::NewSessionIDHolder();
  const std::string iid = store->InstallationID();
  namespace tr = agent::transport;
  auto http = tr::New(tr::WithTimeout(base::Duration(0)), tr::WithAuth(source), tr::WithInstallationID(iid),
                      tr::WithSessionID([ids] { return ids->Get(); }),
                      tr::WithProcessID(agent::reporting::ProcessID()));
  const int out = opts.io.out;
  auto client = lease::NewClient(
      http, log, settings.IngestVelkorEventsEndpoint, settings.IngestErrorEventsEndpoint,
      settings.IngestSystemUsageEndpoint,
      [out](const std::string& text) { WriteAll(out, SanitizeForTerminal(text) + "\n"); }, keeper);
  auto cloud = discovery::New(settings.DiscoveryEndpoint, log, keeper);
  cloud->WithHTTPClient(tr::New(tr::WithAuth(source), tr::WithInstallationID(iid),
                                tr::WithProcessID(agent::reporting::ProcessID())));
  auto keys = tunnel::NewKeyPair();
  if (!keys) return keys.error();

  std::string state_file = store->StateFilePath();
  HostKeyFile pins(state_file.empty() ? "" : base::fs::JoinPath(base::fs::DirName(state_file), kHostKeysFile), log);
  return connectShell(ctx, life, worker_id, *client, *cloud, *keys, pins, opts, log);
}

}  // namespace desktop::cmd::ui::connect
