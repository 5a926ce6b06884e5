/*
 * Decides the next state of the desktop UI for each action and starts the background work behind
 * sign-in and agent start. allTransitions takes the current state and an action, and returns
 * either the same pointer, for no change, or a new state, ending the current start or run where
 * needed. signIn and start return a waiting state at once and leave the slow part to a task, whose
 * outcome comes back as another action. A start id ties an outcome to its start, so results of a
 * superseded start can be told apart.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "agent/pkg/keeper/logged.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/browser_source.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/token/reauthorized.h"
#include "agent/pkg/token/sources.h"
#include "agent/pkg/token/velkor_local.h"
#include "agent/pkg/token/wrappers.h"
#include "base/task.h"
#include "desktop/pkg/ui/action/state.h"
#include "desktop/pkg/ui/checks/checks.h"

namespace desktop::ui::action {

namespace {

namespace token = core::token;
using core::keeper::Action;

constexpr char kNoKeeper[] =
    "StartAction was used without a keeper reference. Impossible to transition from the StartingState further";

// A quit waits this long for the stopped agent's end, so that an agent that
// never ends cannot hold the application open.
constexpr base::Duration kExitWait = std::chrono::seconds(60);

// Allocated once and not freed, so references to it hold even while tasks still run at program
// exit.
const Services& Defaults() {
  static const Services& s = *new Services();
  return s;
}
// The reference points into the object p owns, so the caller must keep p alive while using it.
const Services& Of(const ServicesPtr& p) { return p ? *p : Defaults(); }

// A logger that does not even take errors counts as unset and is replaced by the general one.
core::logs::Slog LoggerOf(const Services& s) { return s.logger.Enabled(core::logs::Level::Error) ? s.logger : core::logs::Logger(); }

// Stops the running agent and waits for its end, within kExitWait.
void StopAndWait(const ProcessPtr& p, const core::logs::Slog& logger) {
  p->Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kExitWait);
  // Wait also returns an error when the agent ended with one of its own, so the second test limits
  // the warning to real timeouts.
  if (p->Wait(ctx) && ctx.Err()) logger.Warn("Agent did not end in time, exiting anyway", "start_id", p->StartID());
  cancel();
}

// The callback holds the keeper weakly, so a pending start does not keep it alive.
UIStatePtr StartFrom(const UIStatePtr& state, const StartAction& a) {
  if (!a.keeper) throw std::logic_error(kNoKeeper);
  std::weak_ptr<UIKeeper> weak = a.keeper;
  return start(state->Context(), a.conf, a.store, [weak](Action act) {
    if (auto k = weak.lock()) k->Submit(std::move(act));
  }, a.services);
}

// The failure of a start or run that is not the current one.
bool Stale(const FailAction& f, const std::string& current) { return !f.startID.empty() && f.startID != current; }

}  // namespace

// The result decides what can follow: CleanupState is final, UnauthenticatedState needs a new
// sign-in, and DisabledState accepts another StartAction at once.
UIStatePtr classify(const base::Context& ctx, const base::Error& err) {
  if (IsLockError(err)) return std::make_shared<CleanupState>(ctx);
  if (IsAuthError(err)) return std::make_shared<UnauthenticatedState>(ctx);
  return std::make_shared<DisabledState>(ctx);
}

// The order of the checks matters. StartedAction comes before the cleanup test because an agent
// that comes up after an exit must still be stopped. An action that the current state does not
// accept returns the state unchanged.
UIStatePtr allTransitions(const UIStatePtr& state, const Action& action) {
  const base::Context ctx = state->Context();
  const auto* starting = dynamic_cast<const StartingState*>(state.get());
  const auto* running = dynamic_cast<const RunningState*>(state.get());
  const bool cleanup = dynamic_cast<const CleanupState*>(state.get()) != nullptr;

  // A started agent that does not become the running one is stopped, so no
  // superseded start leaves an agent behind.
  if (const auto* s = action.As<StartedAction>()) {
    // If start A was replaced by start B, A's agent arrives with A's id while the state holds B's,
    // so it fails this test and is stopped below.
    if (starting && s->Agent && s->Agent->StartID() == starting->startID) {
      return std::make_shared<RunningState>(ctx, s->Agent);
    }
    // A repeated StartedAction for the agent already running must not stop it.
    if (s->Agent && !(running && running->Agent == s->Agent)) s->Agent->Stop();
    return state;
  }

  if (action.Is<ExitAction>()) {
    // Nothing to wait for here: the cancelled start task stops its own agent if one still comes
    // up.
    if (starting) starting->cancel();
    // Blocks the transition for up to kExitWait, unlike leave below, which only asks the agent to
    // stop.
    if (running) StopAndWait(running->Agent, core::logs::Logger());
    return cleanup ? state : std::make_shared<CleanupState>(ctx);
  }
  // Tested ahead of the cleanup return, so a missing keeper throws in every state and not just in
  // those that would start.
  if (const auto* a = action.As<StartAction>(); a && !a->keeper) throw std::logic_error(kNoKeeper);
  if (cleanup) return state;

  const bool unauthenticated = dynamic_cast<const UnauthenticatedState*>(state.get()) != nullptr;
  const bool authenticating = dynamic_cast<const AuthenticatingState*>(state.get()) != nullptr;
  const bool disabled = dynamic_cast<const DisabledState*>(state.get()) != nullptr;
  // The current start or run gives way before the next state is built.
  auto leave = [&] {
    // Neither call waits for the old run's end. A following start in this process waits for it in
    // AcquireRunLock.
    if (starting) starting->cancel();
    if (running) running->Agent->Stop();
  };

  if (const auto* a = action.As<SignInAction>()) {
    // A second request during sign-in is ignored, so the flow under way is not doubled.
    if (authenticating) return state;
    leave();
    return signIn(ctx, a->keeper, a->store, a->usingVelkor, a->services);
  }
  if (const auto* a = action.As<SignOutAction>()) {
    if (!(disabled || starting || running)) return state;
    leave();
    // Without a store nothing is deleted, but the state still becomes unauthenticated.
    if (a->store) a->store->DeleteAuthInfo();
    return std::make_shared<UnauthenticatedState>(ctx);
  }
  if (const auto* a = action.As<StartAction>()) {
    // From a starting or running state this is a restart: the old run is told to stop and the new
    // one gets its own id. Before sign-in is complete the action is ignored.
    if (!(disabled || starting || running)) return state;
    leave();
    return StartFrom(state, *a);
  }
  if (const auto* f = action.As<FailAction>()) {
    if (authenticating) return std::make_shared<UnauthenticatedState>(ctx);
    if (starting) {
      // A failure without an id counts as current. One from an earlier start, such as the old
      // agent ending during a restart, is dropped here.
      if (Stale(*f, starting->startID)) return state;
      starting->cancel();
      return classify(ctx, f->err);
    }
    if (running) {
      if (Stale(*f, running->Agent->StartID())) return state;
      running->Agent->Stop();
      return classify(ctx, f->err);
    }
    return state;
  }
  if (const auto* c = action.As<ChooseRuntimeAction>()) {
    // The choice is saved only while nothing starts or runs; the state stays the same either way.
    if (disabled && c->store) c->store->SaveRuntime(c->runtimeType, c->name);
    return state;
  }
  if (action.Is<AuthenticatedAction>()) {
    // Success does not start the agent; that takes a StartAction of its own.
    if (authenticating) return std::make_shared<DisabledState>(ctx);
    return state;
  }
  if (action.Is<DisableAction>()) {
    if (!(starting || running)) return state;
    leave();
    return std::make_shared<DisabledState>(ctx);
  }
  (void)unauthenticated;
  return state;
}

// The start id lets allTransitions drop the failure if another start has replaced this process by
// then.
FailAction ProcessFailed(const ProcessPtr& p, const base::Error& err) {
  return FailAction{.err = base::Wrap(err, "agent process"), .startID = p->StartID()};
}

// The task keeps the process alive but not the keeper, and ends when either of them is done. Only
// an end with an error is submitted; a plain stop is silent.
void WatchProcessExit(const std::shared_ptr<UIKeeper>& keeper, const ProcessPtr& p) {
  std::weak_ptr<UIKeeper> weak = keeper;
  base::Go([weak, p, keeperDone = keeper->Done()] {
    bool ended = false;
    base::Select(base::OnRecv(p->Done(), [&](std::optional<base::Unit>) { ended = true; }), base::OnRecv(keeperDone));
    if (!ended) return;
    base::Error err = p->ExitError();
    if (!err) return;
    if (auto k = weak.lock()) k->Submit(ProcessFailed(p, err));
  }, "ui-exit-watcher");
}

std::shared_ptr<UIKeeper> NewUIKeeper(core::logs::Slog logger) {
  // Recover sits inside Logged, so an exception from allTransitions, such as the one for a missing
  // keeper, reaches Recover first.
  core::keeper::Transition<UIState> guarded = [](const UIStatePtr& s, const Action& a) {
    return core::reporting::Recover([&] { return allTransitions(s, a); }, "ui-transition");
  };
  return core::keeper::NewKeeper<UIState>(core::keeper::Logged<UIState>(std::move(logger), std::move(guarded)));
}

UIStatePtr signIn(const base::Context& ctx, const std::shared_ptr<UIKeeper>& keeper,
                  const std::shared_ptr<core::state::Store>& store, bool usingVelkor, const ServicesPtr& services) {
  const Services& sv = Of(services);
  const token::Settings& ts = sv.tokenSettings;
  auto logger = LoggerOf(sv);
  // 1.
  const std::string iid = store->InstallationID();
  const core::state::State st = store->State();
  std::weak_ptr<UIKeeper> weak = keeper;

  auto report = [iid](const oauth2::Token& t) {
    auto [profile, found] = token::GetProfile(t);
    if (found) core::reporting::ReportSuccessfulAuthentication(iid, profile.Sub);
  };
  // 2.
  token::URLOpener open = sv.openURL ? sv.openURL : token::DefaultURLOpener();
  auto opener = [weak, open](const std::string& url) -> base::Error {
    // Submitted before the browser is opened, so the URL is announced even if opening it then
    // fails.
    if (auto k = weak.lock()) k->Submit(BrowserFlowStartedAction{url});
    return open(url);
  };
  auto browser = token::NewBrowserSource(
      [store](const std::string& prefix, const oauth2::Token& t) { store->SaveAuthInfo(prefix, t); }, opener, iid,
      st.LastLogin,
      [store, report](const oauth2::Token& t, const std::string& account) {
        // Only the browser path records the login time and the account; the engine path below
        // saves just the token.
        store->SaveLastLogin(base::RealClock().Now());
        store->SaveAccountContext(account);
        report(t);
      },
      ts);
  oauth2::TokenSourcePtr chain = browser;
  // 4.
  if (usingVelkor) {
    logger.Info("Using Velkor authentication first");
    // Built from the inside out with the same layers as EngineAccountChain in agent.cpp, which a
    // later start uses for a stored engine-account sign-in. Keep the two in step.
    oauth2::TokenSourcePtr engine = token::NewVelkorLocalSourceWithOrganizationName("", ts);
    engine = std::make_shared<token::reauthorizedSource>(ts.api_url + "/velkor/token", engine, ts);
    engine = token::withProfileTokenSourceQXC(engine, ts);
    engine = std::make_shared<token::errorWrapperTokenSource>(engine);
    engine = std::make_shared<token::reuseTokenSource>(engine, *ts.clock);
    engine = std::make_shared<token::notifiedTokenSource>(engine, [store, report](const base::Result<oauth2::Token>& t) {
      if (!t) return;
      store->SaveAuthInfo("", *t);
      report(*t);
    });
    // The engine is tried first and the browser second. A failing engine has index 0 of count 2
    // and is logged as "1/2".
    chain = token::FallbackTokenSource(
        [logger](const base::Error& err, const oauth2::TokenSourcePtr& src, size_t index, size_t count) {
          logger.Warn("Failed to obtain a valid token, trying another source...", "err", err, "source",
                      core::keeper::TypeName(typeid(*src)), "sources", fmt::format("{}/{}", index + 1, count));
        },
        {engine, browser});
  }
  // 5.
  base::Go([ctx, chain, weak] {
    // May wait for the user, hence the task. If the keeper is gone by the end, the outcome is
    // dropped.
    auto t = chain->Token(ctx);
    auto k = weak.lock();
    if (!k) return;
    if (!t) k->Submit(FailAction{.err = t.error()});
    else k->Submit(AuthenticatedAction{});
  }, "ui-sign-in");
  // 6.
  return std::make_shared<AuthenticatingState>(ctx);
}

UIStatePtr start(const base::Context& ctx, const std::shared_ptr<core::config::Config>& conf,
                 const std::shared_ptr<core::state::Store>& store, std::function<void(Action)> submit,
                 const ServicesPtr& services) {
  const Services& sv = Of(services);
  auto logger = LoggerOf(sv);
  // 1, 2.
  const std::string id = agent::NewStartID();
  auto [sctx, cancel] = base::WithCancel(agent::WithStartID(ctx, id));
  // A copy, so the shared services stay unchanged by the settings and checks filled in below.
  agent::Options opts = sv.startOptions;
  opts.tokenSettings = sv.tokenSettings;
  // The shell's self-checks, unless the caller brings its own.
  if (!opts.checks) {
    opts.checks = [](const agent::CheckInputs& in) {
      return std::vector<core::diagnosis::Check>{
          checks::NewDiscoveryCheck(in.discoveryEndpoint, in.tokenSource, in.installationID, in.timeout, in.keeper,
                                    in.logger),
          checks::NewContainerCreateCheck(in.address, in.timeout)};
    };
  }
  auto run = sv.startAgent ? sv.startAgent : agent::StartAgent;
  // 3.
  base::Go([sctx = sctx, logger, conf, store, submit = std::move(submit), id, opts, run]() mutable {
    auto p = run(sctx, logger, conf, store, std::move(opts));
    // Once cancelled, no state will own this agent, so it is stopped here and nothing is
    // submitted. A cancel that comes just after this test is caught by the id comparison in
    // allTransitions.
    if (sctx.Err()) {
      if (p) (*p)->Stop();
      logger.Info("Agent start was interrupted", "start_id", id);
      return;
    }
    if (p) submit(Action(StartedAction{*p}));
    else submit(Action(FailAction{.err = p.error(), .startID = id}));
  }, "ui-start");
  // 4.
  auto stop = [cancel = cancel, logger, id] {
    logger.Debug("Cancelling agent start...", "start_id", id);
    cancel();
  };
  return std::make_shared<StartingState>(ctx, std::move(stop), id);
}

}  // namespace desktop::ui::action
