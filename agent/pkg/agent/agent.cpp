#include "agent/pkg/agent/agent.h"

#include <sys/stat.h>

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "agent/pkg/broker/action_logger.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/filesync/cleanup.h"
#include "agent/pkg/filesync/client.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/embedded.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/telemetry/telemetry.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/sources.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/usage/subscriptions.h"
#include "agent/pkg/velkor/attributes.h"
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/pullerrors.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/net/neterror.h"
#include "base/retry.h"
#include "base/task.h"
#include "base/url/url.h"
#include "syncengine/version.h"

namespace agent::agent {
namespace {

// The agent's handler: the terminate action at that exact path; everything
// else is an engine call, handed to the manager straight.
class Mux final : public base::http::Handler {
 public:
  explicit Mux(std::shared_ptr<lease::manage::Manager> manager) : manager_(std::move(manager)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (std::string_view(r.url.path) == "/action/terminate") {
      manager_->Interrupt();
      w.WriteHeader(200);
      return;
    }
    manager_->ServeHTTP(w, r);
  }

 private:
  const std::shared_ptr<lease::manage::Manager> manager_;
};

// "<err>: <also>", with both in the chain.
class bothError : public base::ErrorNode {
 public:
  bothError(base::Error err, base::Error also) : err_(std::move(err)), also_(std::move(also)) {}
  std::string Text() const override { return err_.Message() + ": " + also_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_, also_}; }

 private:
  base::Error err_, also_;
};

// A listener whose Close (by the HTTP server when it stops) only stops
// accepting; the socket itself closes with release(), after the owner has
// taken the agent's result, so the address stays taken until then.
class heldListener : public base::net::Listener {
 public:
  explicit heldListener(base::net::ListenerPtr inner) : inner_(std::move(inner)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    closed_ = ctx;
    close_ = cancel;
  }
  base::Result<base::net::StreamPtr> Accept(const base::Context& ctx) override {
    if (closed_.Err()) return base::net::ErrListenerClosed();
    auto [c, cancel] = base::WithCancel(ctx);
    auto stop = base::AfterFunc(closed_, cancel);
    auto s = inner_->Accept(c);
    stop();
    cancel();
    if (!s && closed_.Err()) return base::net::ErrListenerClosed();
    return s;
  }
  base::Error Close() override {
    close_();
    return base::Error();
  }
  std::string Address() const override { return inner_->Address(); }
  void release() {
    close_();
    inner_->Close().Ignore();
  }

 private:
  base::net::ListenerPtr inner_;
  base::Context closed_;
  base::CancelFunc close_;
};

// How long a call made during the first sign-in attempt waits for its
// outcome; a normal sign-in takes a fraction of it.
constexpr base::Duration kFirstSignInWait = std::chrono::seconds(5);
// How long the calls under way at the end of a run have to finish their
// answers before the connections close.
constexpr base::Duration kAnswerGrace = std::chrono::seconds(1);

// The endpoint's handler from the run's first moment, so that a client of
// the advertised endpoint is never left without an answer. Once the
// sign-in has gone through, calls go to the manager; before that a call
// waits for the first attempt's outcome, and while the sign-in is tried
// again it is answered 503 at once with the last failure.
class signInGate final : public base::http::Handler {
 public:
  explicit signInGate(base::Context agent) : agent_(std::move(agent)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (auto* h = next_.load(std::memory_order_acquire)) return h->ServeHTTP(w, r);
    auto [limit, cancel] = base::WithTimeout(r.ctx, kFirstSignInWait);
    base::Select(base::OnRecv(decided_), base::OnDone(limit), base::OnDone(agent_));
    cancel();
    if (auto* h = next_.load(std::memory_order_acquire)) return h->ServeHTTP(w, r);
    if (r.ctx.Err()) return;
    if (agent_.Err()) {
      base::http::WriteError(w, lease::manage::kStoppingMessage, 503);
      return;
    }
    auto status = status_.load();
    base::http::WriteError(w, status ? *status : "signing in to Quorvane Cloud: no answer yet", 503);
  }

  // Calls go to next from now on; set once.
  void serve(base::http::HandlerPtr next) {
    keep_ = std::move(next);
    next_.store(keep_.get(), std::memory_order_release);
    decided_.Close().Ignore();
  }
  // Calls get message until the next one or serve.
  void failed(std::string message) {
    status_.store(std::make_shared<const std::string>(std::move(message)));
    decided_.Close().Ignore();
  }

 private:
  const base::Context agent_;
  base::http::HandlerPtr keep_;  // owns what next_ points at
  std::atomic<base::http::Handler*> next_{nullptr};
  std::atomic<std::shared_ptr<const std::string>> status_;
  // Closed at the first attempt's outcome.
  base::Chan<base::Unit> decided_ = base::MakeChan<base::Unit>();
};

// The calls under way (the held ones answered by the manager's stop) get
// their answers before the connections close; whatever still streams after
// the grace is cut.
void endServing(base::http::Server& server) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAnswerGrace);
  server.Shutdown(ctx).Ignore();
  cancel();
  server.Close().Ignore();
}

// At the agent's end, as endServing, but a stream of the embedded VM (a
// log followed) goes on through the guest's power-off, whose stop of its
// container ends it with the container's last line; past the VM's stop
// bound whatever still streams is cut.
void endServingThroughVMPowerOff(base::http::Server& server) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiter = base::Go([ctx = ctx, cancel = cancel] {
    if (!base::Sleep(ctx, kAnswerGrace)) {
      auto [wctx, wcancel] =
          base::WithTimeout(ctx, lease::manage::kEmbeddedStopTimeout + std::chrono::seconds(5));
      (void)lease::manage::WaitForEmbeddedVMDown(wctx);
      wcancel();
    }
    cancel();
  });
  server.Shutdown(ctx).Ignore();
  cancel();
  waiter.Wait();
  server.Close().Ignore();
}

void logProfile(const logs::Slog& logger, const token::WithProfile& p) {
  if (p == token::WithProfile{}) {
    logger.Info("No user profile found");
  } else if (p.AccountType == "service") {
    logger.Debug("Service account used", "type", p.AccountType, "name", p.Name, "org_id", p.OrgID, "id",
                 p.ServiceAccountID);
  } else {
    logger.Info("User account used", "type", p.AccountType, "name", p.Name, "org_id", p.OrgID, "nickname",
                p.Nickname);
  }
}

base::Error listenUnix(const std::string& path, base::net::ListenerPtr* out) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto e = base::fs::Remove(path)) return base::Wrapf(e, "remove old socket file {}", path);
  }
  std::string parent = path.substr(0, path.find_last_of('/'));
  if (parent.empty()) parent = "/";
  // The engine API runs containers with the user's files: the socket is the
  // user's alone, whatever the process's umask.
  struct stat pst{};
  if (::stat(parent.c_str(), &pst) != 0) {
    if (auto e = base::fs::MkdirAll(parent, 0700))
      return base::Wrapf(e, "create parent dir for socket file {}", parent);
    ::chmod(parent.c_str(), 0700);
  }
  auto l = base::net::ListenUnix(path);
  if (!l) return l.error();
  if (::chmod(path.c_str(), 0600) != 0) {
    (*l)->Close().Ignore();
    return base::Errorf("set mode of socket file {}: {}", path, std::strerror(errno));
  }
  *out = *l;
  return base::Error();
}

}  // namespace

const base::Error& ErrIncorrectToken() {
  static const base::Error& e = *new base::Error(base::Sentinel("incorrect token"));
  return e;
}

Option WithConfig(std::shared_ptr<config::Config> conf) {
  return [conf](Agent& a) { a.conf = conf; };
}
Option WithStore(std::shared_ptr<state::Store> store) {
  return [store](Agent& a) { a.store = store; };
}
Option WithTokenSource(oauth2::TokenSourcePtr source) {
  return [source](Agent& a) { a.tokenSource = source; };
}
Option WithAccountContext(std::string account_context, std::string header_name) {
  return [account_context, header_name](Agent& a) {
    a.accountContext = account_context;
    a.headerAccountContextKey = header_name;
    a.accountContextSet = true;
  };
}
Option WithNotificationHandler(std::function<void(const std::string&)> handler) {
  return [handler](Agent& a) { a.handlers.notifications = handler; };
}
Option WithKeys(tunnel::KeyPair keys) {
  return [keys](Agent& a) { a.keys = keys; };
}
Option WithOfflineAllowed() {
  return [](Agent& a) { a.allowOffline = true; };
}
Option WithLogger(logs::Slog logger) {
  return [logger](Agent& a) {
    a.logger = logger;
    a.loggerSet = true;
  };
}
Option WithExtraMiddlewares(std::vector<velkor::Middleware> middlewares) {
  return [middlewares](Agent& a) {
    a.extraMiddlewares.insert(a.extraMiddlewares.end(), middlewares.begin(), middlewares.end());
  };
}
Option WithMutagenDaemonOptions(std::shared_ptr<logs::LevelVar> level, std::shared_ptr<base::Writer> writer) {
  return [level, writer](Agent& a) {
    a.mutagenDaemonFactory = [level, writer]() {
      std::vector<filesync::DaemonOption> opts;
      if (level) opts.push_back(filesync::WithLogLevel(*level));
      if (writer) opts.push_back(filesync::WithLogsWriter(writer));
      return filesync::NewDaemon(opts);
    };
  };
}
Option WithAddress(std::string address) {
  return [address](Agent& a) { a.addr = address; };
}
Option WithStateDir(std::string dir) {
  return [dir](Agent& a) { a.stateDir = dir; };
}
Option WithSubscriptions(std::vector<keeper::Subscription<broker::EngineState>> subscriptions) {
  return [subscriptions](Agent& a) {
    a.subscriptions.insert(a.subscriptions.end(), subscriptions.begin(), subscriptions.end());
  };
}
Option WithUsagePollInterval(base::Duration interval) {
  return [interval](Agent& a) { a.usagePollInterval = interval; };
}
Option WithManagerOptions(std::vector<lease::manage::Option> options) {
  return [options](Agent& a) { a.managerOptions.insert(a.managerOptions.end(), options.begin(), options.end()); };
}

std::shared_ptr<Agent> New(std::vector<Option> options) {
  std::shared_ptr<Agent> a(new Agent());
  a->handlers.notifications = [](const std::string&) {};
  for (auto& o : options) o(*a);
  if (!a->handlers.notifications) a->handlers.notifications = [](const std::string&) {};
  if (!a->loggerSet) a->logger = logs::Logger();
  if (a->stateDir.empty()) {
    auto dir = state::DefaultDir();
    if (!dir) a->logger.Warn("Failed to get default state directory", "err", dir.error());
    else a->stateDir = *dir;
  }
  if (a->conf && a->conf->Get().BindMounts.Enabled && !a->stateDir.empty())
    filesync::SetDefaultStateDir(base::fs::JoinPath(a->stateDir, syncengine::kName));
  if (!a->store) {
    std::vector<state::StoreOption> so;
    if (!a->stateDir.empty()) so.push_back(state::WithDir(a->stateDir));
    a->store = state::NewStore(so);
  }
  if (!a->tokenSource) {
    a->tokenSource = oauth2::TokenSourceFunc([](const base::Context&) -> base::Result<oauth2::Token> {
      return base::Wrap(token::ErrPermanentAuthorization(), "no token source");
    });
  }
  if (a->conf) {
    auto conf = a->conf;
    a->tokenSource = token::OnToken(a->tokenSource, [conf](const base::Result<oauth2::Token>& t) { conf->OnToken(t); });
  }
  a->sessionID = lease::NewSessionIDHolder();
  if (a->addr.empty()) a->addr = kDefaultAddress;
  if (!a->accountContextSet) a->accountContext = a->store->State().AccountContext;
  if (a->headerAccountContextKey.empty()) a->headerAccountContextKey = kAccountContextHeader;
  a->subscriptions.push_back(broker::ActionLoggerSubscription(a->logger));
  a->subscriptions.push_back(a->sessionID->Subscription(a->logger));
  if (!a->mutagenDaemonFactory) a->mutagenDaemonFactory = [] { return filesync::NewDaemon(); };
  return a;
}

base::Result<std::pair<base::net::ListenerPtr, std::string>> listen(const std::string& address) {
  auto u = base::url::Parse(address);
  if (!u) return u.error();
  if (u->scheme == "tcp") {
    // Served to the user alone from before it listens (a guest's alias).
    auto l = base::net::ListenTCP(u->HostPort(), {.user_only = true});
    if (!l) return l.error();
    base::url::URL out = *u;
    std::string real = (*l)->Address();
    auto colon = real.rfind(':');
    out.host = real.substr(0, colon);
    if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = real.substr(colon + 1);
    return std::make_pair(*l, out.String());
  }
  if (u->scheme == "unix") {
    base::net::ListenerPtr l;
    if (auto e = listenUnix(u->path, &l)) return e;
    return std::make_pair(l, address);
  }
  if (u->scheme == "npipe") return base::New("named pipes are not supported on this platform");
  return base::Errorf("unsupported protocol: {}", u->scheme);
}

base::Result<token::WithProfile> checkToken(const oauth2::TokenSourcePtr& source, base::Duration limit,
                                            const base::Context& stop) {
  // Its own limit, not the agent's deadline; but a stop ends it, so that a
  // sign-in that never answers cannot hold the agent's end for 20 minutes.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto unhook = base::AfterFunc(stop, cancel);
  auto t = source->Token(ctx);
  unhook();
  cancel();
  if (!t) {
    if (token::IsPermanentAuthorizationError(t.error()))
      return base::Make<bothError>(t.error(), ErrIncorrectToken());
    return t.error();
  }
  auto [profile, found] = token::GetProfile(*t);
  if (!found) return token::WithProfile{};
  return profile;
}

bool IsTemporarySignInFailure(const base::Error& err) {
  if (!err || token::IsPermanentAuthorizationError(err)) return false;
  if (token::IsTransportError(err) || base::As<base::net::DNSError>(err)) return true;
  if (const auto* o = base::As<token::OAuthError>(err)) return o->Status >= 500;
  if (const auto* r = base::As<oauth2::RetrieveError>(err)) return r->status >= 500;
  // The check's own limit (not a stop, which ends the retries).
  return base::Is(err, base::ErrDeadlineExceeded());
}

base::Error handleError(const base::Error& cause) {
  if (token::IsPermanentAuthorizationError(cause) || base::As<lease::UnauthorizedForLeaseError>(cause))
    return ErrIncorrectToken();
  return cause;
}

base::Result<std::string> Agent::Start() {
  if (started_.exchange(true)) return base::New("agent already started");
  logger.Info("Starting a listener...", "address", addr);
  auto l = listen(addr);
  if (!l) {
    logger.Error("Failed to listen", "err", l.error(), "address", addr);
    return base::Wrapf(l.error(), "listen {}", base::Quote(addr));
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto keeper = broker::StartKeeper(ctx);
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
    keeper_ = keeper;
  }
  auto held = std::make_shared<heldListener>(l->first);
  auto self = shared_from_this();
  base::Go(
      [self, held, cancel = cancel] {
        base::Error result = self->run(held);
        self->ended_.Close().Ignore();
        self->done_.Send(result).Ignore();
        held->release();
        self->done_.Close().Ignore();
        cancel();
      },
      "agent-serve");
  return l->second;
}

void Agent::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::shared_ptr<broker::EngineKeeper> Agent::Keeper() const {
  std::lock_guard lk(mu_);
  return keeper_;
}

bool Agent::waitReady() const {
  base::Context ctx;
  {
    std::lock_guard lk(mu_);
    if (!cancel_) return false;  // never started: nothing will become ready
    ctx = ctx_;
  }
  bool ready = false;
  base::Select(base::OnRecv(ready_, [&](std::optional<base::Unit>) { ready = true; }), base::OnRecv(ended_),
               base::OnDone(ctx));
  // Ready and ended at once: the agent is gone.
  return ready && !ctx.Err() && !ended_.Closed();
}

void Agent::SwitchTo(const std::string& type, const std::string& name, const std::string& host) {
  if (!waitReady()) return;
  std::shared_ptr<lease::manage::Manager> manager;
  std::shared_ptr<broker::EngineKeeper> keeper;
  {
    std::lock_guard lk(mu_);
    manager = manager_;
    keeper = keeper_;
  }
  logger.Info("Runtime switch", "name", name, "runtime", type, "host", host);
  if (type == broker::kRuntimeLocal) {
    manager->SwitchToRuntime(type, name, host);
    keeper->Submit(broker::RuntimeChangedAction{.Type = type, .Runtime = {.Name = name, .Host = host}});
  } else if (type == broker::kRuntimeEmbedded || type == broker::kRuntimeQXC) {
    manager->SwitchToRuntime(type, type, "");
    keeper->Submit(broker::RuntimeChangedAction{.Type = type, .Runtime = {}});
  } else {
    // Callers pass only the three types; another is dropped, not fatal.
    logger.Error("Unknown runtime type", "runtime", type);
  }
}

base::Error Agent::TriggerLease(const base::Context& ctx) {
  base::Context actx;
  {
    std::lock_guard lk(mu_);
    if (!cancel_) return base::New("agent is not running");
    actx = ctx_;
  }
  bool ready = false;
  base::Select(base::OnRecv(ready_, [&](std::optional<base::Unit>) { ready = true; }), base::OnRecv(ended_),
               base::OnDone(actx), base::OnDone(ctx));
  if (ctx.Err()) return ctx.Err();
  if (!ready || actx.Err() || ended_.Closed()) return base::New("agent is not running");
  std::shared_ptr<lease::manage::Manager> manager;
  {
    std::lock_guard lk(mu_);
    manager = manager_;
  }
  return manager->Trigger(ctx);
}

base::Error Agent::run(const base::net::ListenerPtr& listener) {
  base::Context ctx;
  std::shared_ptr<broker::EngineKeeper> keeper;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
    keeper = keeper_;
  }
  // 1. Later configuration changes apply at the next start.
  config::AgentGlobalOptions opts = conf ? conf->AgentOptions() : config::AgentGlobalOptions{};

  // The endpoint answers from here on: it is advertised as soon as it
  // listens.
  bool tcp = listener->Address().front() != '/' && listener->Address().front() != '@';
  auto gate = std::make_shared<signInGate>(ctx);
  // 16. No time-outs of any kind: engine calls stream for as long as they last.
  auto server = std::make_shared<base::http::Server>(LocalOnly(gate, tcp));
  server->SetConnCheck(OwnUserOnly(logger));
  auto serverEnd = base::MakeChan<base::Error>(1);
  base::Go([server, listener, serverEnd] { serverEnd.Send(server->Serve(listener)).Ignore(); }, "agent-http");

  // 2. The token check; a network that is not up yet (the program starts
  // at login) or a failing service is waited out, unless an earlier
  // sign-in's profile may stand in for it.
  auto offlineProfile = [&](const base::Error& err) {
    return allowOffline && token::IsTransportError(err) && !store->State().Profile.Sub.empty();
  };
  auto profile = base::retry::Do(
      ctx, [&] { return checkToken(tokenSource, kTokenCheckTimeout, ctx); }, base::retry::Attempts(0),
      base::retry::Delay(kSignInRetryFirst), base::retry::DelayType(base::retry::BackOffDelay),
      base::retry::MaxDelay(kSignInRetryCap), base::retry::LastErrorOnly(true),
      base::retry::RetryIf([&](const base::Error& err) {
        return !ctx.Err() && !offlineProfile(err) && IsTemporarySignInFailure(err);
      }),
      base::retry::OnRetry([&](unsigned attempt, const base::Error& err) {
        gate->failed(fmt::format("signing in to Quorvane Cloud: {}; retrying", err.Message()));
        logger.Warn("Sign-in failed, trying again", "attempt", static_cast<int64_t>(attempt), "err", err);
      }));
  // A stop during the check: the keeper is gone, so nothing below could
  // register with it.
  if (ctx.Err()) {
    endServing(*server);
    return base::Error();
  }
  if (!profile) {
    // The fallback is the profile of an earlier sign-in: with none stored
    // there is nothing to start with.
    token::WithProfile stored = store->State().Profile;
    if (allowOffline && token::IsTransportError(profile.error()) && !stored.Sub.empty()) {
      logger.Warn("Failed to obtain new token. Using cached profile", "err", profile.error());
      profile = stored;
    } else {
      gate->failed(fmt::format("signing in to Quorvane Cloud: {}", profile.error().Message()));
      endServing(*server);
      return profile.error();
    }
  }
  // 3, 4.
  logProfile(logger, *profile);
  for (const auto& s : subscriptions) keeper->Subscribe(s);

  const std::string iid = store->InstallationID();
  auto account = transport::WithAccountContext(headerAccountContextKey, accountContext);

  // 5. Telemetry.
  auto reporter = telemetry::NewTelemetryReporter(iid, opts.TelemetryEndpoint, profile->Sub, profile->OrgID, logger,
                                                  {transport::WithAuth(tokenSource), account});
  keeper->Subscribe(telemetry::Subscription(reporter, base::RealClock().Now()));

  // 6.
  config::AdjustUlimits();

  // 7. The lease service client.
  auto ids = sessionID;
  auto http = transport::New(transport::WithTimeout(base::Duration(0)), transport::WithAuth(tokenSource),
                             transport::WithInstallationID(iid),
                             transport::WithSessionID([ids] { return ids->Get(); }),
                             transport::WithProcessID(reporting::ProcessID()), account);
  auto client = lease::NewClient(http, logger, opts.IngestVelkorEventsEndpoint, opts.IngestErrorEventsEndpoint,
                                 opts.IngestSystemUsageEndpoint, handlers.notifications, keeper);

  // 8, 9. Each running engine's container events and, behind a tunnel, its
  // machine's memory; the work of each engine is bound to the agent context.
  if (!opts.IngestVelkorEventsEndpoint.empty())
    keeper->Subscribe(usage::VelkorEventsSubscription(ctx, logger, client));
  if (!opts.IngestSystemUsageEndpoint.empty())
    keeper->Subscribe(usage::SystemUsageSubscription(ctx, logger, client, usagePollInterval));

  // 10. Zone discovery.
  auto cloud = discovery::New(opts.DiscoveryEndpoint, logger, keeper);
  cloud->WithHTTPClient(transport::New(transport::WithAuth(tokenSource), account,
                                       transport::WithInstallationID(iid),
                                       transport::WithProcessID(reporting::ProcessID()),
                                       transport::WithFileSupport()));
  cloud->WithOverride(opts.Endpoint);
  if (!opts.DiscoveryCapability.empty()) cloud->WithCapability(opts.DiscoveryCapability);

  // 11. Middlewares.
  std::vector<velkor::ProviderPtr> providers{std::make_shared<velkor::GitHubQXCProjectProvider>(),
                                             std::make_shared<velkor::GitHubQXCWorkflowProvider>()};
  if (conf) {
    providers.push_back(std::make_shared<velkor::ConfigQXCProjectProvider>(conf));
    providers.push_back(std::make_shared<velkor::ConfigQXCWorkflowProvider>(conf));
  }
  providers.push_back(std::make_shared<velkor::EnvQXCProjectProvider>());
  providers.push_back(std::make_shared<velkor::EnvQXCWorkflowProvider>());
  std::vector<velkor::Middleware> middlewares{
      velkor::AttributesAddingMiddleware(velkor::NewCompoundCustomAttributesProvider(providers), keeper)};
  if (!opts.IngestErrorEventsEndpoint.empty()) {
    auto errors = velkor::events::ListenToErrorEvents(
        ctx, logger, [client](const base::Context& c, const velkor::events::ErrorEvents& e) {
          return client->SubmitErrorEvents(c, e);
        });
    middlewares.push_back(velkor::NewErrorMiddleware(errors, logger));
  }
  middlewares.insert(middlewares.end(), extraMiddlewares.begin(), extraMiddlewares.end());

  // 12.
  std::vector<lease::manage::Option> mopts{
      lease::manage::WithConfig(opts), lease::manage::WithStore(store), lease::manage::WithKeys(keys),
      lease::manage::WithDiscovery(cloud),
      lease::manage::WithCapacity(opts.MaxConcurrency == 0 ? 1 : static_cast<int>(opts.MaxConcurrency)),
      lease::manage::WithExtraMiddlewares(middlewares)};

  // 13. File sync.
  base::CancelFunc daemonCancel = [] {};
  if (opts.BindMounts.Enabled) {
    auto daemon = mutagenDaemonFactory();
    if (!daemon) {
      auto err = base::Wrap(daemon.error(), "create file sync daemon");
      gate->failed(err.Message());
      endServing(*server);
      return err;
    }
    std::shared_ptr<filesync::Daemon> d = std::move(*daemon);
    auto [dctx, dcancel] = base::WithCancel(base::Background());
    daemonCancel = dcancel;
    auto log = logger;
    base::Go(
        [d, dctx = dctx, log] {
          log.Info("Starting file sync daemon");
          if (auto e = d->Run(dctx))
            log.Error("File sync daemon failed; restart the agent to resume file system mounting", "err", e);
        },
        "filesync-daemon");
    auto fs = filesync::NewClient({filesync::WithDaemonEndpoint(d->Endpoint()), filesync::WithClientLogger(logger)});
    keeper->Subscribe(filesync::NewCleanupService(fs, store, logger)->CleanupSubscription());
    mopts.push_back(lease::manage::WithMutagenClient(fs));
  }
  mopts.insert(mopts.end(), managerOptions.begin(), managerOptions.end());

  // 14.
  auto manager = lease::manage::NewManager(client, logger, keeper, mopts);
  {
    std::lock_guard lk(mu_);
    manager_ = manager;
  }

  // 15. The terminate action at that exact path; everything else is an
  // engine call.
  gate->serve(std::make_shared<Mux>(manager));

  // 17.
  ready_.Close().Ignore();

  // 18.
  base::Error result;
  base::Select(base::OnDone(ctx), base::OnRecv(serverEnd, [&](std::optional<base::Error> e) {
                 if (e) result = *e;
               }),
               base::OnRecv(manager->Done(), [&](std::optional<base::Error> cause) {
                 if (cause) result = handleError(*cause);
               }));

  // 19. The stop answers the calls the actors hold before the server
  // closes their connections.
  manager->stop(base::Error());
  endServingThroughVMPowerOff(*server);
  while (manager->Done().Recv()) {
  }
  // The embedded VM stops on a task of its own: the guest powers off (its
  // disk written and unmounted) before the agent ends, bounded by the
  // stop's own limit; past it the process's end is the hard stop.
  {
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), lease::manage::kEmbeddedStopTimeout + std::chrono::seconds(5));
    if (!lease::manage::WaitForEmbeddedVMDown(wctx)) logger.Warn("The embedded VM did not stop in time");
    wcancel();
  }
  daemonCancel();
  return result;
}

}  // namespace agent::agent
