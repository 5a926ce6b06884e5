// The desktop shell's life as one state machine held by the UI keeper:
// signed out, signing in, signed in but idle, starting the agent, running
// it, exiting. Menu clicks, the sign-in and start tasks, the agent's exit
// watcher and the interrupt signal submit actions; allTransitions computes
// the next state and performs the few side effects that must happen in step
// with the change (cancelling a start, stopping the agent, deleting the
// stored sign-in, launching the sign-in and start tasks).
//
//   auto k = action::NewUIKeeper(logger);
//   base::Go([k, ctx] { k->Run(std::make_shared<action::DisabledState>(ctx)); });
//   k->Submit(action::StartAction{.keeper = k, .conf = conf, .store = store});
//
// States and actions are immutable values; any task may read them. The
// transitions run on the keeper's run task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/keeper/keeper.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/token/callback_server.h"
#include "agent/pkg/token/settings.h"
#include "base/context.h"
#include "base/errors.h"
#include "desktop/pkg/ui/agent/agent.h"

namespace agent::config {
class Config;
}
namespace agent::state {
class Store;
}

namespace desktop::ui::action {

namespace core = ::agent;
namespace oauth2 = ::agent::oauth2;
using agent::ProcessPtr;

class UIState {
 public:
  virtual ~UIState() = default;
  virtual base::Context Context() const = 0;

 private:
  // Only the six states below are UI states.
  virtual void isUIState() const = 0;
  friend class UnauthenticatedState;
  friend class AuthenticatingState;
  friend class DisabledState;
  friend class StartingState;
  friend class RunningState;
  friend class CleanupState;
};
using UIStatePtr = std::shared_ptr<const UIState>;
using UIKeeper = core::keeper::Keeper<UIState>;

// No usable sign-in; only signing in is offered.
class UnauthenticatedState final : public UIState {
 public:
  explicit UnauthenticatedState(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  base::Context Unauthenticated() const { return ctx_; }

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// A sign-in task runs.
class AuthenticatingState final : public UIState {
 public:
  explicit AuthenticatingState(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// Signed in, agent not running; start is offered.
class DisabledState final : public UIState {
 public:
  explicit DisabledState(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// A start task runs; cancel abandons it. Only results carrying this start's
// id may move the state on.
class StartingState final : public UIState {
 public:
  StartingState(base::Context ctx, std::function<void()> cancel, std::string start_id)
      : cancel(std::move(cancel)), startID(std::move(start_id)), ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }

  const std::function<void()> cancel;
  const std::string startID;

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// The agent runs in this process.
class RunningState final : public UIState {
 public:
  RunningState(base::Context ctx, ProcessPtr agent) : Agent(std::move(agent)), ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }

  const ProcessPtr Agent;

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// The application is exiting; no action leaves it.
class CleanupState final : public UIState {
 public:
  explicit CleanupState(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }

 private:
  void isUIState() const override {}
  base::Context ctx_;
};

// What the sign-in and start tasks are built with beyond what the actions
// carry: the cloud's addresses, the page opener, the agent's start.
// Thread-safety: a plain value, shared read-only.
struct Services {
  core::logs::Slog logger;
  core::token::Settings tokenSettings = core::token::CurrentSettings();
  // Opens the sign-in page (default: the user's browser).
  core::token::URLOpener openURL;
  // Handed to StartAgent; its token settings are replaced by the ones above.
  agent::Options startOptions;
  // The agent's start (default: agent::StartAgent).
  std::function<base::Result<ProcessPtr>(const base::Context&, core::logs::Slog,
                                         std::shared_ptr<core::config::Config>, std::shared_ptr<core::state::Store>,
                                         agent::Options)>
      startAgent;
};
using ServicesPtr = std::shared_ptr<const Services>;

struct SignInAction {
  std::shared_ptr<UIKeeper> keeper;
  std::shared_ptr<core::state::Store> store;
  bool usingVelkor = false;
  ServicesPtr services;  // null: the process's defaults
  std::string String() const { return usingVelkor ? "using Velkor Desktop auth" : "standard flow"; }
};

struct SignOutAction {
  std::shared_ptr<core::state::Store> store;
};

struct StartAction {
  std::shared_ptr<UIKeeper> keeper;
  std::shared_ptr<core::config::Config> conf;
  std::shared_ptr<core::state::Store> store;
  ServicesPtr services;  // null: the process's defaults
};

struct StartedAction {
  ProcessPtr Agent;
};

// A failure. startID names the agent start it belongs to (the start task's
// and the exit watcher's); a failure of a start that is no longer current
// changes nothing. Empty for failures of no start (sign-in).
struct FailAction {
  base::Error err;
  std::string startID;
  std::string Error() const { return err.Message(); }
  std::string String() const { return err.Message(); }
  const base::Error& Unwrap() const { return err; }
};

struct AuthenticatedAction {};
struct DisableAction {};
struct ExitAction {};
struct BrowserFlowStartedAction {
  std::string url;
};
struct OpenEmbeddedLogsAction {};
using core::broker::ResetEmbeddedRuntimeAction;
// A runtime chosen in the menu while no agent runs: in DisabledState the
// transition stores it as the one the next start uses (so a user whose
// cloud runtime failed can go back to a local engine before restarting);
// in the other states it changes nothing.
struct ChooseRuntimeAction {
  std::shared_ptr<core::state::Store> store;
  std::string runtimeType;  // "qxc", "local" or "embedded"
  std::string name;         // the local engine's; empty for the others
  std::string String() const { return runtimeType + " " + name; }
};

// The failure of the run p: "agent process: <err>" for p's start.
FailAction ProcessFailed(const ProcessPtr& p, const base::Error& err);
// The exit watcher of a run: a task that waits until p has ended (or the
// keeper has) and, when p ended with an error, submits ProcessFailed.
void WatchProcessExit(const std::shared_ptr<UIKeeper>& keeper, const ProcessPtr& p);

// The next state for state and action, with the side effects of the
// transition table.
UIStatePtr allTransitions(const UIStatePtr& state, const core::keeper::Action& action);

// The UI keeper: allTransitions under the crash guard, logged on logger.
std::shared_ptr<UIKeeper> NewUIKeeper(core::logs::Slog logger);

// Builds the sign-in chain, starts the token-fetch task, gives
// AuthenticatingState with ctx.
UIStatePtr signIn(const base::Context& ctx, const std::shared_ptr<UIKeeper>& keeper,
                  const std::shared_ptr<core::state::Store>& store, bool usingVelkor, const ServicesPtr& services);

// Starts the start task, gives StartingState with ctx and its cancel.
UIStatePtr start(const base::Context& ctx, const std::shared_ptr<core::config::Config>& conf,
                 const std::shared_ptr<core::state::Store>& store, std::function<void(core::keeper::Action)> submit,
                 const ServicesPtr& services);

// The failure predicates: each looks through the whole chain.
bool TokenResetNeeded(const base::Error& err);
bool ClientVersionOutdated(const base::Error& err);
bool TooManyConcurrentLeases(const base::Error& err);
bool DiscoveryFailed(const base::Error& err);
bool NoOrgDefined(const base::Error& err);
bool ConfigFailedToWrite(const base::Error& err);
bool IsBrowserAuthorizationTimeout(const base::Error& err);
bool IsAgentConnectionTimeout(const base::Error& err);
bool IsAuthError(const base::Error& err);
bool IsLockError(const base::Error& err);

// The menu's status line for a failure. A cloud that could not be used
// (no zone could be picked) is said so with the cause.
std::string StatusText(const base::Error& err);

// The next state for a failure of a start or a run: Cleanup for the lock,
// Unauthenticated when signing in again is needed, else Disabled.
UIStatePtr classify(const base::Context& ctx, const base::Error& err);

}  // namespace desktop::ui::action
