/*
 * Brings up one agent and follows it to its end. StartAgent builds the token source, the HTTP
 * client and the agent's options, hands the run to a runner task and waits for an address, a
 * timeout or cancellation. The runner holds a process-wide lock for the whole run, passes the
 * address over one channel and a closing error over another. On success a Process owns the agent,
 * and a watcher finishes it with that closing error, which also ends the organization polling. On
 * failure StartAgent stops the agent and waits a limited time for the runner, which frees the lock
 * before it reports.
 */
#include "desktop/pkg/ui/agent/agent.h"

#include <fmt/format.h>

#include "agent/pkg/billing/billing.h"
#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/reauthorized.h"
#include "agent/pkg/token/sources.h"
#include "agent/pkg/token/velkor_local.h"
#include "agent/pkg/token/wrappers.h"
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/velkor/detached.h"
#include "agent/pkg/velkor/freeze.h"
#include "agent/pkg/velkor/middleware.h"
#include "agent/pkg/velkor/pullerrors.h"
#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/json/value.h"
#include "base/task.h"
#include "desktop/pkg/ui/notifier/notifier.h"
#include "engine/client/client.h"

namespace desktop::ui::agent {

namespace {

namespace token = core::token;
namespace state = core::state;
namespace logs = core::logs;

const base::ContextKey<std::string> kStartIDKey("start_id");

// How long a failed start waits for the stopped agent's end before it gives
// the runner up (its report is then dropped).
constexpr base::Duration kStopWait = std::chrono::seconds(60);

// How long an agent notification waits for the notifier to take it.
constexpr base::Duration kNotifyWait = std::chrono::seconds(60);

// Go's form of a whole-second duration: "25m0s", "1h2m3s", "45s".
std::string FormatDuration(base::Duration d) {
  // Counts whole milliseconds; a shorter duration is cut to 0 and gives "0s". 90500 ms gives h =
  // 0, m = 1 and s = 30.5, so "1m30.5s". 3723000 ms gives h = 1, m = 62 % 60 = 2 and s = 3, so
  // "1h2m3s".
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (total == 0) return "0s";
  std::string sign = total < 0 ? "-" : "";
  // The sign is taken off first, otherwise each part would come out negative.
  if (total < 0) total = -total;
  int64_t h = total / 3600000, m = total / 60000 % 60;
  double s = static_cast<double>(total % 60000) / 1000.0;
  std::string secs = fmt::format("{}s", s);
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, secs);
  return sign + secs;
}

// The sign-in chain of a stored engine-account sign-in: the engine account's
// token exchanged at the cloud API, with the cloud profile; every new token
// is stored under an empty prefix.
oauth2::TokenSourcePtr EngineAccountChain(const std::shared_ptr<state::Store>& store, const token::Settings& s) {
  oauth2::TokenSourcePtr src = token::NewVelkorLocalSourceWithOrganizationName("", s);
  src = std::make_shared<token::reauthorizedSource>(s.api_url + "/velkor/token", src, s);
  src = token::withProfileTokenSourceQXC(src, s);
  src = std::make_shared<token::errorWrapperTokenSource>(src);
  src = std::make_shared<token::reuseTokenSource>(src, *s.clock);
  return std::make_shared<token::notifiedTokenSource>(src, [store](const base::Result<oauth2::Token>& t) {
    // A failed attempt saves nothing, so it does not overwrite the token stored before.
    if (t) store->SaveAuthInfo("", *t);
  });
}

// What the runner's report channel and the address channel are waited on
// with: each send also ends when the start has been given up.
struct RunChannels {
  // Carries at most one address. Closed without one, it tells StartAgent that the runner failed
  // before the agent was up.
  base::Chan<std::string> addr = base::MakeChan<std::string>();
  // Carries at most one error. Closed without one, it means the run ended without a failure.
  base::Chan<base::Error> report = base::MakeChan<base::Error>();
  // Closed when StartAgent no longer waits for the address.
  base::Chan<base::Unit> noAddr = base::MakeChan<base::Unit>();
  // Closed when nobody will take the report.
  base::Chan<base::Unit> noReport = base::MakeChan<base::Unit>();
};

// The runner task: the lock, the agent's start and its end.
void RunAgent(const base::Context& ctx, const RunChannels& ch, const std::shared_ptr<core::agent::Agent>& a,
              const std::shared_ptr<state::Store>& store, const std::function<state::AgentLock()>& lock,
              const logs::Slog& logger) {
  auto report = [&](base::Error err) {
    // Without the second case the runner would hang on a report that nobody receives any more.
    base::Select(base::OnSend(ch.report, std::move(err), [](base::Error) {}), base::OnRecv(ch.noReport));
  };
  if (RunLock got = AcquireRunLock(ctx, lock); got != RunLock::kAcquired) {
    // Closed before the report is sent: StartAgent waits on addr first and turns to the report
    // only afterwards, so the other order would leave both waiting for each other until the
    // connect timeout.
    ch.addr.Close().Ignore();
    report(got == RunLock::kHeldElsewhere ? ErrLock() : base::Wrap(ctx.Err(), "agent start abandoned"));
    ch.report.Close().Ignore();
    return;
  }
  base::Error ending;
  auto addr = a->Start();
  if (!addr) {
    ch.addr.Close().Ignore();
    ending = addr.error();
  } else {
    bool handed = false;
    base::Select(base::OnSend(ch.addr, *addr, [&](base::Error err) { handed = !err; }),
                 base::OnRecv(ch.noAddr));
    ch.addr.Close().Ignore();
    // Nobody took the address: the start was given up, so this run ends.
    if (!handed) a->Stop();
    // The runner spends the whole run here, with the lock held, until the agent ends.
    auto v = a->Done().Recv();
    if (v) ending = *v;
  }
  // A refused token would fail again on the next start, so it is deleted, and the error is
  // replaced by one that asks for a restart.
  if (ending && base::Is(ending, core::agent::ErrIncorrectToken())) {
    logger.Warn("Removing the stored sign-in the cloud refused", "err", ending);
    store->DeleteAuthInfo();
    ending = ErrTokenReset();
  }
  // Given up before the report, so that whoever learns of the end finds the
  // lock free.
  ReleaseRunLock();
  if (ending) report(base::Wrap(ending, "agent start"));
  ch.report.Close().Ignore();
}

// Receives the runner's report, up to limit; after that the report is
// dropped.
base::Error AwaitReport(const RunChannels& ch, base::Duration limit) {
  // Stays empty both for a run that ended without failure and for a wait that ran out, so callers
  // supply an error of their own.
  base::Error got;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Select(base::OnRecv(ch.report, [&](std::optional<base::Error> e) { if (e) got = *e; }),
               base::OnDone(ctx));
  cancel();
  // Frees a runner that is still trying to send after the limit.
  ch.noReport.Close().Ignore();
  return got;
}

// The process's hold of the run lock: one run at a time holds it.
struct LockHold {
  std::mutex mu;  // guards held, released, lock
  bool held = false;
  // Closed when the current hold ends.
  base::Chan<base::Unit> released;
  // Set exactly while held is true.
  std::optional<state::AgentLock> lock;
};
// Not freed at exit, so a runner that ends late can still release its lock.
LockHold& Hold() {
  static LockHold& h = *new LockHold();
  return h;
}

}  // namespace

const base::Error& ErrLock() {
  static const base::Error& e =
      *new base::Error(base::Sentinel("lock can't be acquired, seems another client is still holding it"));
  return e;
}

const base::Error& ErrTokenReset() {
  static const base::Error& e = *new base::Error(base::Sentinel("removed invalid/outdated token, please restart"));
  return e;
}

std::string ConnectTimeoutError::Text() const { return "agent connect timeout: " + FormatDuration(timeout); }

// Matches only the same limit: an error from a 30 s timeout is no match when asked about 60 s.
bool IsConnectTimeout(const base::Error& err, base::Duration timeout) {
  const auto* e = base::As<ConnectTimeoutError>(err);
  return e && e->timeout == timeout;
}

std::string NewStartID() { return "start_" + base::NewUUIDv4(); }

base::Context WithStartID(const base::Context& parent, std::string start_id) {
  return base::WithValue(parent, kStartIDKey, std::move(start_id));
}

// Null when the context carries no start id.
const std::string* StartIDOf(const base::Context& ctx) { return ctx.Value(kStartIDKey); }

std::string RewriteServerVersion(const std::string& engine_version) {
  return fmt::format("{} (via Quorvane Desktop {})", engine_version, kProgramVersion);
}

NotificationSink NotifierSink() {
  return [](const std::string& json) -> base::Error {
    auto n = notifier::DecodeNotification(json);
    if (!n) return n.error();
    // A notifier that never takes it (not dispatching yet) does not hold the task for ever.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kNotifyWait);
    base::Error err = notifier::Submit(ctx, n->Title, n->Message, n->Cta, n->MinBetween);
    cancel();
    // Not a parse failure: the notifier did not take it.
    if (err) logs::Logger().Debug("Notification not queued", "err", err);
    // The returned error stands for a decoding failure alone, since the handler below logs
    // whatever it gets as a parse failure.
    return base::Error();
  };
}

// The text is checked in the caller's thread, but the sink runs in a task because it may wait up
// to kNotifyWait and must not hold up the agent. An empty sink means the notifier.
std::function<void(const std::string&)> NewNotificationHandler(NotificationSink sink, logs::Slog logger) {
  if (!sink) sink = NotifierSink();
  return [sink = std::move(sink), logger](const std::string& text) {
    if (text.empty()) return;
    base::json::Value v;
    base::Error err = base::json::Unmarshal(text, &v);
    // Valid JSON of another kind, such as a list or a plain string, is turned away too.
    if (!err && !v.IsObject()) err = base::New("notification is not a JSON object");
    if (err) {
      logger.Debug("Cannot parse notification", "err", err, "notification", text);
      return;
    }
    base::Go([sink, text, logger] {
      if (auto e = sink(text)) logger.Debug("Cannot parse notification", "err", e, "notification", text);
    }, "agent-notification");
  };
}

// Tells two holders apart. Another client's hold fails at once with kHeldElsewhere, while an
// earlier run of this process is waited for until ctx ends. The loop is needed because several
// waiters wake together and only one gets the lock; the others wait on the new holder's channel.
RunLock AcquireRunLock(const base::Context& ctx, const std::function<state::AgentLock()>& make) {
  auto& h = Hold();
  for (;;) {
    base::Chan<base::Unit> released;
    {
      // Held across TryToAcquire, so two tasks of this process cannot both try for the lock.
      std::lock_guard lk(h.mu);
      if (!h.held) {
        state::AgentLock lock = make ? make() : state::NewLock();
        if (!lock.TryToAcquire()) return RunLock::kHeldElsewhere;
        h.lock = std::move(lock);
        h.held = true;
        h.released = base::MakeChan<base::Unit>();
        return RunLock::kAcquired;
      }
      // Copied here and waited on after the mutex is released, because ReleaseRunLock needs that
      // mutex to end the hold.
      released = h.released;
    }
    // An earlier run of this process still holds it: wait for its end.
    bool free = false;
    base::Select(base::OnRecv(released, [&](std::optional<base::Unit>) { free = true; }), base::OnDone(ctx));
    if (!free) return RunLock::kAbandoned;
  }
}

void ReleaseRunLock() {
  auto& h = Hold();
  std::lock_guard lk(h.mu);
  // A call without a hold does nothing, so the channel is closed once for each hold.
  if (!h.held) return;
  // The lock is given back before the waiters are woken, so the one that tries next does not find
  // it taken by this process.
  if (h.lock) h.lock->Release();
  h.lock.reset();
  h.held = false;
  h.released.Close().Ignore();
}

// Blocks until the agent has an address or the start fails, for up to connectTimeout and, on
// failure, up to kStopWait more. The start context must carry an id from WithStartID. It also
// stays in use after the return: cancelling it later ends the organization polling.
base::Result<ProcessPtr> StartAgent(const base::Context& start_ctx, logs::Slog logger,
                                    std::shared_ptr<core::config::Config> conf, std::shared_ptr<state::Store> store,
                                    Options opts) {
  // 1.
  const std::string* id = StartIDOf(start_ctx);
  if (!id) base::Fatal("StartAgent needs a start id in its context");
  // Copied, since the tasks below outlive this call's view of the context.
  const std::string startID = *id;
  // 2.
  RunChannels ch;
  const token::Settings& ts = opts.tokenSettings;

  // 3.
  const state::State st = store->State();
  oauth2::TokenSourcePtr chain;
  // The stored state picks the token source: an engine-account sign-in is exchanged anew through
  // the engine, while other sign-ins go on from the stored cloud token.
  if (st.IsVelkorDesktopAuth()) {
    chain = EngineAccountChain(store, ts);
  } else {
    chain = token::NewSource(st.CloudToken, [store](const std::string& prefix, const oauth2::Token& t) {
      store->SaveAuthInfo(prefix, t);
    }, ts);
  }

  // 4.
  auto http = core::transport::New(core::transport::WithAuth(chain),
                                   core::transport::WithAccountContext(core::transport::kAccountContextHeader,
                                                                       st.AccountContext),
                                   core::transport::WithInstallationID(store->InstallationID()),
                                   core::transport::WithProcessID(core::reporting::ProcessID()));
  // 5.
  auto org = std::make_shared<const core::organization::Client>(
      core::organization::NewClient(logger, http, {core::organization::WithURL(ts.api_url)}));
  conf->SetOrganizationClient(org);

  // 6.
  auto notify = NewNotificationHandler(opts.notify, logger);
  auto keys = core::tunnel::NewKeyPair();
  // A plain return is enough, as no runner exists yet; later failures have to stop one.
  if (!keys) return base::Wrap(keys.error(), "agent keys");
  auto level = std::make_shared<logs::LevelVar>(conf->Get().LogLevel.Level());
  std::shared_ptr<base::Writer> syncLog;
  // Without a log folder the daemon keeps its default output rather than
  // writing into the working folder.
  if (std::string dir = core::defaults::LogDir(); !dir.empty()) {
    syncLog = std::shared_ptr<base::Writer>(core::defaults::DefaultMutagenLogsWriter(dir));
  }
  std::vector<core::agent::Option> aopts{
      core::agent::WithConfig(conf),
      core::agent::WithStore(store),
      core::agent::WithTokenSource(chain),
      core::agent::WithAccountContext(st.AccountContext, core::agent::kAccountContextHeader),
      core::agent::WithNotificationHandler(notify),
      core::agent::WithKeys(*keys),
      core::agent::WithOfflineAllowed(),
      core::agent::WithLogger(logger),
      core::agent::WithExtraMiddlewares({
          core::velkor::FreezeMiddleware(*conf, notify),
          core::velkor::NewDetachedContainersMiddleware(),
          core::velkor::NewInfoMiddleware([](engine::api::types::system::Info info) {
            info.ServerVersion = RewriteServerVersion(info.ServerVersion);
            return info;
          }),
      }),
      core::agent::WithMutagenDaemonOptions(level, syncLog),
  };
  // Empty options are not passed on, which leaves the agent's own defaults in force.
  if (!opts.address.empty()) aopts.push_back(core::agent::WithAddress(opts.address));
  if (!opts.stateDir.empty()) aopts.push_back(core::agent::WithStateDir(opts.stateDir));
  if (!opts.managerOptions.empty()) aopts.push_back(core::agent::WithManagerOptions(opts.managerOptions));
  auto a = core::agent::New(std::move(aopts));

  // 7, 8.
  logger.Info("Agent process starting...", "start_id", startID);
  // Ends when this start gives up, so a runner waiting for an earlier run's
  // lock waits no longer than the start.
  auto [runCtx, runCancel] = base::WithCancel(base::Background());
  // The runner's context serves only the wait for the run lock. The agent itself is ended through
  // a->Stop().
  base::Go([runCtx = runCtx, ch, a, store, lock = opts.lock, logger] { RunAgent(runCtx, ch, a, store, lock, logger); },
           "agent-runner");

  // Every way out below that has no Process stops the run and waits for
  // its report, so the lock is free again when the failure is given.
  auto fail = [&](base::Error err) -> base::Result<ProcessPtr> {
    // The three steps match the places where the runner can be: waiting for the lock, offering the
    // address, or running the agent. Leaving one out could keep it there until kStopWait is over.
    runCancel();
    ch.noAddr.Close().Ignore();
    a->Stop();
    base::Error report = AwaitReport(ch, kStopWait);
    // The given error wins; the runner's report is used only when there is none.
    return err ? err : report;
  };

  // 9.
  std::optional<std::string> addr;
  bool closed = false, timedOut = false, cancelled = false;
  {
    auto [tctx, tcancel] = base::WithTimeout(base::Background(), opts.connectTimeout);
    base::Select(base::OnRecv(ch.addr, [&](std::optional<std::string> v) {
                   if (v) addr = std::move(*v);
                   else closed = true;
                 }),
                 base::OnDone(tctx, [&] { timedOut = true; }),
                 base::OnDone(start_ctx, [&] { cancelled = true; }));
    tcancel();
  }
  // Select picks at random among ready cases: an address that came as the
  // start was given up must not outweigh the abandonment.
  if (!timedOut && start_ctx.Err()) cancelled = true;
  // Tested before the cancellation, so a start that ran into its limit is reported as a timeout
  // even if it was also given up.
  if (timedOut) return fail(base::Error(std::make_shared<ConnectTimeoutError>(opts.connectTimeout)));
  if (cancelled) return fail(base::Wrap(start_ctx.Err(), "agent start abandoned"));
  // The runner's report is the real cause here. If another client holds the lock, addr closes
  // without a value and the report carries ErrLock, which is wrapped below.
  if (closed || !addr || addr->empty()) {
    runCancel();
    ch.noAddr.Close().Ignore();
    a->Stop();
    base::Error report = AwaitReport(ch, kStopWait);
    // Reached when the agent gave an empty address or ended without an error, or when the report
    // did not come in time.
    if (!report) report = base::New("agent gave no address");
    return base::Wrap(report, "agent connection failed");
  }

  // 10.1.
  if (auto [saved, err] = conf->SaveAddr(*addr); err) {
    logger.Error("Failed to save the address, can't proceed", "err", err, "addr", *addr);
    // The agent is already up at this point, so a plain return would leave it running with the
    // lock held.
    return fail(base::Wrap(err, "agent: failed to save the address"));
  }
  // 10.2.
  store->SaveEndpoint(*addr);
  // 10.3, 10.4.
  auto dc = core::velkor::NewInternalClient(*addr);
  if (!dc) return fail(base::Wrap(dc.error(), "create internal velkor client"));
  auto sdc = core::velkor::NewInternalClient(*addr, {engine::client::WithTimeout(base::Duration(0))});
  if (!sdc) return fail(base::Wrap(sdc.error(), "create internal streaming velkor client"));

  // 10.5.
  auto p = std::make_shared<Process>(Process::Parts{
      .addr = *addr,
      .agent = a,
      .tokenSource = chain,
      .store = store,
      .startID = startID,
      .dc = *dc,
      .sdc = *sdc,
      .orgClient = org,
      .logger = logger,
      .checks = opts.checks,
      .orgPollInterval = opts.orgPollInterval,
  });
  // 10.6.
  if (auto keeper = a->Keeper()) {
    // Uses the same authenticated HTTP client as the organization requests, so both act for the
    // same account.
    auto quota = core::billing::NewClient(http, logger, {core::billing::WithURL(ts.api_url)});
    keeper->Subscribe(core::billing::NewSubscription(start_ctx, logger, quota, keeper));
  }
  // 10.7.
  p->pollOrg(start_ctx);
  // 10.8. The exit watcher.
  base::Go([p, ch] {
    // From here on the watcher is the one receiver of the report. It holds p, so the Process lives
    // until the run ends even if the caller lets go of it.
    base::Error report;
    if (auto v = ch.report.Recv()) report = *v;
    p->finish(std::move(report));
  }, "agent-exit-watcher");
  return p;
}

Process::Process(Parts p)
    : Addr(std::move(p.addr)),
      agent_(std::move(p.agent)),
      tokenSource_(std::move(p.tokenSource)),
      store_(std::move(p.store)),
      startID_(std::move(p.startID)),
      dc_(std::move(p.dc)),
      sdc_(std::move(p.sdc)),
      orgClient_(std::move(p.orgClient)),
      logger_(std::move(p.logger)),
      checks_(std::move(p.checks)),
      orgPollInterval_(p.orgPollInterval) {}

// Settles the exit error: the runner's report comes first, then the cause given to StopWithError,
// and with neither the run ended without failure.
void Process::finish(base::Error report) {
  {
    std::lock_guard lk(mu_);
    exitError_ = report ? std::move(report) : stopCause_;
  }
  // Also called when the agent ended by itself, to close the client's idle connections. It has to
  // come after the mutex block, and wait_ closes last so that whoever it wakes finds exitError_
  // set.
  Stop();
  wait_.Close().Ignore();
}

// Only asks for the end; Wait tells when it has come. One run can get here more than once, as
// finish calls it again after an earlier Stop.
void Process::Stop() {
  if (dc_) dc_->HTTPClient().CloseIdleConnections();
  agent_->Stop();
  logger_.Info("Agent process stopped", "start_id", startID_);
}

void Process::StopWithError(base::Error cause) {
  {
    std::lock_guard lk(mu_);
    // The first cause is kept, so a later call cannot hide why the agent was stopped.
    if (!stopCause_) stopCause_ = std::move(cause);
  }
  Stop();
}

// Returns the context's error if the wait was given up and otherwise the exit error, which is
// empty after an end without failure. A caller that must tell the two apart has to look at ctx as
// well.
base::Error Process::Wait(const base::Context& ctx) const {
  bool ended = false;
  base::Select(base::OnRecv(wait_, [&](std::optional<base::Unit>) { ended = true; }), base::OnDone(ctx));
  if (!ended) return ctx.Err();
  return ExitError();
}

base::Error Process::ExitError() const {
  std::lock_guard lk(mu_);
  return exitError_;
}

void Process::pollOrg(const base::Context& ctx) {
  const state::State st = store_->State();
  // A service account gets neither the first check nor the polling.
  if (st.IsServiceAccountAuth()) return;
  // With no organization stored, the first check runs before StartAgent returns, so the caller
  // usually finds one in the store. Otherwise the first check comes one interval later.
  if (!st.HasOrganization()) {
    if (auto err = checkForOrgUpdate(ctx)) {
      logger_.Warn("Failed to get organization", "err", err);
      // A permanent refusal would only repeat, so polling does not begin; other errors are left to
      // the next round.
      if (token::IsPermanentAuthorizationError(err)) return;
    }
  }
  // Keeps the Process alive while the task polls; the loop ends with the run or with ctx.
  auto self = shared_from_this();
  base::Go([self, ctx] {
    for (;;) {
      // A new timeout each round serves as the timer: when it fires, ended stays false and the
      // check runs.
      auto [tctx, tcancel] = base::WithTimeout(base::Background(), self->orgPollInterval_);
      bool ended = false;
      base::Select(base::OnRecv(self->wait_, [&](std::optional<base::Unit>) { ended = true; }),
                   base::OnDone(ctx, [&] { ended = true; }), base::OnDone(tctx));
      tcancel();
      if (ended) return;
      if (auto err = self->checkForOrgUpdate(ctx)) {
        self->logger_.Warn("Failed to check for organization updates", "err", err);
        if (token::IsPermanentAuthorizationError(err)) return;
      }
    }
  }, "agent-org-poll");
}

base::Error Process::checkForOrgUpdate(const base::Context& ctx) {
  auto org = orgClient_->GetCurrentOrganization(ctx);
  if (!org) return org.error();
  // An unchanged organization causes neither a write nor an action. A new one is saved before the
  // action goes out, so whoever handles it can read the new value from the store.
  if (!(*org == store_->State().Organization)) {
    store_->SaveOrganization(*org);
    if (auto keeper = State()) keeper->Submit(OrgUpdateAction{});
  }
  return base::Error();
}

void Process::RunSelfDiagnosis(const base::Context& ctx, const std::shared_ptr<core::config::Config>& conf,
                               logs::Slog logger, std::vector<core::diagnosis::Mode> modes) {
  std::vector<core::diagnosis::Check> prepared;
  auto keeper = State();
  // Without a check factory the list stays empty, yet the diagnosis still runs and its finish is
  // still submitted.
  if (checks_) {
    prepared = checks_(CheckInputs{
        .discoveryEndpoint = conf->Get().DiscoveryEndpoint,
        .tokenSource = tokenSource_,
        .installationID = store_->InstallationID(),
        .timeout = kSelfCheckTimeout,
        .keeper = keeper,
        .address = Addr,
        .logger = logger,
    });
  }
  // Captures copies and not the Process, so a long diagnosis does not keep it alive.
  base::Go([ctx, logger, modes = std::move(modes), prepared = std::move(prepared), keeper]() mutable {
    core::diagnosis::Diagnosis d(std::move(prepared));
    d.Run(ctx, logger, modes);
    // A keeper that has ended takes nothing: Submit returns at once then.
    if (keeper) keeper->Submit(core::broker::SelfDiagnosisFinishedAction{d.Executed()});
  }, "agent-self-diagnosis");
}

}  // namespace desktop::ui::agent
