/*
 * Turns a lease and its credentials into a live SSH connection. Establish applies the options over
 * defaults, then walks the lease's endpoints in order; TryEndpoint dials one over TCP or a
 * websocket and runs the SSH handshake on the resulting stream. The first endpoint to succeed gets
 * a keep-alive task, and client and task are handed to the caller as one sshConnection that ends
 * both. Host keys live in a process-wide table shared by all connections: a key is checked during
 * the handshake and recorded after it succeeds.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/net/dial.h"
#include "base/task.h"
#include "rvsdk/connection/connection.h"
#include "rvsdk/connection/keepalive.h"
#include "rvsdk/connection/websocket.h"
#include "rvsdk/log/log.h"

namespace rvsdk::connection {
namespace {

// Stands in when the caller sets no reporter, so the keep-alive task can call its reporter without
// a null check.
class noopConnectionStatusReporter : public StatusReporter {
 public:
  void ReportError(const base::Error&) override {}
  void ReportLatency(base::Duration) override {}
};

base::net::StreamPtr noopConnectionWrapper(base::net::StreamPtr c) { return c; }

// Gives a readable type name for error text, falling back to the mangled one if demangling fails.
// The demangler allocates the buffer with malloc, hence the free, which also accepts null.
std::string TypeName(const std::any& v) {
  int status = 0;
  char* name = abi::__cxa_demangle(v.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : v.type().name();
  std::free(name);
  return out;
}

// Host keys pinned by lease id, for the life of the process.
class Pins {
 public:
  // The error for a key that differs from the one pinned for lease.
  base::Error Check(const std::string& lease, const ssh::PublicKey& key) {
    if (lease.empty()) return base::Error();
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pinned_.find(lease);
    // A lease with no pin yet passes: its first key is accepted here and becomes the reference
    // once Pin runs.
    if (it == pinned_.end() || it->second == key) return base::Error();
    return base::New(kHostKeyMismatch,
                     "host key mismatch for lease " + lease + ": the worker presented " + key.Fingerprint() +
                         ", its first connection met " + it->second.Fingerprint());
  }
  // Records the key of a connection that logged in (first one wins).
  void Pin(const std::string& lease, const ssh::PublicKey& key) {
    if (lease.empty()) return;
    std::lock_guard<std::mutex> lk(mu_);
    // emplace leaves an existing entry alone, which is what makes the first key win.
    pinned_.emplace(lease, key);
  }
  std::optional<ssh::PublicKey> Get(const std::string& lease) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pinned_.find(lease);
    if (it == pinned_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;  // guards pinned_
  std::map<std::string, ssh::PublicKey> pinned_;
};

Pins& HostKeys() {
  // Never deleted, so threads still running at process exit can't touch a destroyed table.
  static Pins* p = new Pins();
  return *p;
}

class sshConnection : public Compute {
 public:
  sshConnection(ssh::ClientPtr client, base::CancelFunc cancelKeepAlive, agent::logs::Slog logger)
      : client_(std::move(client)), cancelKeepAlive_(std::move(cancelKeepAlive)), logger_(std::move(logger)) {}
  ~sshConnection() override { Disconnect(); }

  base::Result<base::net::StreamPtr> DialContext(const base::Context& ctx, const std::string& network,
                                                 const std::string& address) override {
    return client_->Dial(ctx, network, address);
  }
  void Disconnect() override {
    // Runs once however often it is called, since the destructor calls it again after an explicit
    // Disconnect. Cancelling comes before closing: the other way round, the keep-alive task could
    // see the connection end first and report an error for a deliberate disconnect.
    std::call_once(once_, [this] {
      // Not waited for: Disconnect may be called from the keep-alive task
      // itself (by the error handler), and a cancelled task reports nothing.
      cancelKeepAlive_();
      if (auto err = client_->Close()) logger_.Error("Error closing SSH connection", "error", err);
    });
  }
  ssh::ClientPtr SSHClient() override { return client_; }

 private:
  ssh::ClientPtr client_;
  base::CancelFunc cancelKeepAlive_;
  agent::logs::Slog logger_;
  std::once_flag once_;
};

base::Result<ssh::ClientPtr> TryEndpoint(const base::Context& parent, const base::url::URL& u,
                                         const connectionConfig& cfg, const std::string& lease_id) {
  // One time limit covers both the dial and the handshake of this endpoint.
  auto [ctx, cancel] = base::WithTimeout(parent, cfg.endpointTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  const std::string endpoint = u.String();
  agent::logs::Slog log = cfg.logger.With("endpoint", endpoint);

  // Placeholder that each branch below overwrites.
  base::Result<base::net::StreamPtr> raw = base::New("unset");
  if (u.scheme == "tcp") {
    log.Debug("Connecting via TCP...", "endpoint", endpoint);
    // An IPv6 host needs brackets to keep its colons apart from the port's: host ::1 with port 22
    // becomes [::1]:22.
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    raw = base::net::DialTCP(ctx, host + ":" + u.port);
    if (raw) SetAckTimeout(**raw, cfg.ackTimeout);
  } else if (u.scheme == "ws" || u.scheme == "wss") {
    log.Debug("Connecting via websocket...", "endpoint", endpoint);
    raw = DialWebsocket(ctx, u, cfg.ackTimeout);
    if (!raw) raw = base::Wrapf(raw.error(), "dial websocket {}", endpoint);
  } else {
    raw = base::Errorf("unsupported protocol {}", u.scheme);
  }
  if (!raw) {
    log.Info("Connection attempt failed", "error", raw.error(), "endpoint", endpoint);
    return raw.error();
  }

  log.Debug("Establishing SSH connection...");
  // The wrapper affects what SSH reads and writes; the guard below keeps the unwrapped stream, so
  // closing doesn't depend on the wrapper.
  base::net::StreamPtr conn = cfg.wrapConn ? cfg.wrapConn(*raw) : *raw;

  // The guard: the end of the context closes the raw connection, which
  // makes the handshake fail.
  auto outcome = base::MakeChan<bool>(1);
  base::Task guard = base::Go(
      [ctx, outcome, rawc = *raw, log] {
        // Ends on whichever comes first: a handshake result, where false closes the stream and
        // true leaves it open, or the end of the context.
        base::Select(base::OnRecv(outcome,
                                  [&](std::optional<bool> ok) {
                                    if (ok && !*ok) {
                                      if (auto err = rawc->Close()) log.Warn("Error closing connection", "error", err);
                                    }
                                  }),
                     base::OnDone(ctx, [&] {
                       log.Warn("Aborting SSH connection", "error", ctx.Err());
                       if (auto err = rawc->Close()) log.Warn("Error closing connection", "error", err);
                     }));
      },
      "ssh-handshake-guard");

  ssh::PublicKey seen;
  // The host key must be of the same type as our own key, as no other algorithm is offered.
  ssh::ClientConfig sc{
      .user = "root",
      .signer = cfg.privateKey,
      .host_key_algorithms = {cfg.privateKey->Public().type},
      .host_key_callback =
          [&](const std::string&, const std::string&, const ssh::PublicKey& key) {
            seen = key;
            return HostKeys().Check(lease_id, key);
          },
  };
  // The handshake itself is not bounded by ctx: the guard does that, as
  // the raw connection's end reaches the handshake.
  auto client = ssh::NewClientConn(base::Background(), conn, conn->RemoteAddress(), sc);
  (void)outcome.TrySend(client.ok());
  // Must finish before this function returns: release then cancels ctx, and a guard still
  // selecting could take that as an abort and close a good connection.
  guard.Wait();
  if (!client) {
    base::Error err = base::Wrap(client.error(), "new ssh connection");
    log.Info("Failed to establish SSH connection", "error", err);
    return err;
  }
  if (ctx.Err()) {
    // The guard closed the connection as the handshake ended.
    (void)(*client)->Close();
    base::Error err = base::Wrap(ctx.Err(), "new ssh connection");
    log.Info("Failed to establish SSH connection", "error", err);
    return err;
  }
  // Pinned after the login, not in the callback, so a failed handshake leaves no pin behind.
  HostKeys().Pin(lease_id, seen);
  return client;
}

}  // namespace

std::optional<ssh::PublicKey> PinnedHostKey(const std::string& lease) { return HostKeys().Get(lease); }
// Has no effect if the lease already has a pin, even a different one.
void PinHostKey(const std::string& lease, const ssh::PublicKey& key) { HostKeys().Pin(lease, key); }

Option WithConnectionWrapper(ConnectionWrapper wrap) {
  return [wrap = std::move(wrap)](connectionConfig& c) { c.wrapConn = wrap; };
}
Option WithStatusReporter(std::shared_ptr<StatusReporter> reporter) {
  return [reporter = std::move(reporter)](connectionConfig& c) { c.reporter = reporter; };
}
Option WithLogger(agent::logs::Slog logger) {
  return [logger = std::move(logger)](connectionConfig& c) { c.logger = logger; };
}

base::Result<std::shared_ptr<Compute>> Establish(const base::Context& ctx, const Lease& lease, const Auth& auth,
                                                 std::vector<Option> opts) {
  connectionConfig cfg;
  cfg.wrapConn = noopConnectionWrapper;
  cfg.reporter = std::make_shared<noopConnectionStatusReporter>();
  cfg.logger = log::Logger();
  // Options run after the defaults and in order, so a later one overrides an earlier one.
  for (auto& o : opts) o(cfg);

  std::any creds = auth.Credentials();
  // The pointer form of any_cast yields null on a mismatch instead of throwing. The match is
  // exact: a shared_ptr to a class derived from ssh::Signer is refused too.
  auto* signer = std::any_cast<std::shared_ptr<ssh::Signer>>(&creds);
  if (!signer || !*signer) return base::Errorf("invalid credentials type for lease: {}", TypeName(creds));
  cfg.privateKey = *signer;

  const std::string lease_id = lease.ID();
  // Each endpoint gets its own time limit, so with three endpoints and a limit of 10 s this can
  // take about 30 s. Individual failures are logged in TryEndpoint; the caller gets the general
  // error below, also when the list is empty.
  for (const auto& u : lease.Endpoints()) {
    auto client = TryEndpoint(ctx, u, cfg, lease_id);
    if (!client) continue;
    // The keep-alive outlives the caller's context: only Disconnect ends it.
    auto [kctx, kcancel] = base::WithCancel(base::Background());
    agent::logs::Slog log = cfg.logger.With("endpoint", u.String());
    StartKeepAlive(kctx, *client, cfg.reporter, log, cfg.keepAliveInterval, cfg.keepAliveTimeout);
    log.Debug("SSH connection established");
    // The connection takes over kcancel, so dropping the last reference to it stops the keep-alive
    // task as well.
    return std::shared_ptr<Compute>(std::make_shared<sshConnection>(*client, kcancel, log));
  }
  return base::New("all endpoints failed to connect");
}

}  // namespace rvsdk::connection
