// The shell's control of the agent it runs inside its own process: StartAgent
// builds the agent with what the shell gives it, lets a runner task take the
// single-instance lock and start it, waits for the endpoint's address,
// publishes it, creates the shell's two internal engine clients and attaches
// the billing rechecks and the organization poll. The Process it returns is
// the shell's handle on that one run.
//
//   auto ctx = agent::WithStartID(shell_ctx, agent::NewStartID());
//   auto p = agent::StartAgent(ctx, logger, conf, store);
//   if (!p) classify(p.error());
//   (*p)->State()->Subscribe(...);
//   (*p)->Stop();                       // does not wait
//   auto err = (*p)->Wait(ctx);         // why it ended (none after Stop)
//
// A Process may be used by several tasks at once: Stop, Wait, State,
// Instance, the clients and RunSelfDiagnosis are safe from any task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/diagnosis/diagnosis.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/organization/client.h"
#include "agent/pkg/state/agent_lock.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/settings.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/result.h"

namespace engine::client {
class Client;
}

namespace desktop::ui::agent {

namespace core = ::agent;
namespace oauth2 = ::agent::oauth2;

inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(1500);
inline constexpr base::Duration kOrgPollInterval = std::chrono::seconds(120);
inline constexpr base::Duration kSelfCheckTimeout = std::chrono::seconds(120);
inline constexpr char kProgramVersion[] = "1.24.0";

// "lock can't be acquired, seems another client is still holding it".
const base::Error& ErrLock();
// "removed invalid/outdated token, please restart".
const base::Error& ErrTokenReset();

// "agent connect timeout: 25m0s": no address within the time-out. Compared
// by value (IsConnectTimeout).
class ConnectTimeoutError : public base::ErrorNode {
 public:
  explicit ConnectTimeoutError(base::Duration timeout) : timeout(timeout) {}
  std::string Text() const override;
  base::Duration timeout;
};
// True when the chain holds a ConnectTimeoutError of timeout.
bool IsConnectTimeout(const base::Error& err, base::Duration timeout);

// Submitted to the agent's engine-state keeper when the current
// organization changed.
struct OrgUpdateAction {};

// The start id ("start_" and a UUID) in a start context.
std::string NewStartID();
base::Context WithStartID(const base::Context& parent, std::string start_id);
// The start id of ctx, or nullptr when it holds none.
const std::string* StartIDOf(const base::Context& ctx);

// Hands a decoded agent notification (a JSON text) to the notifier; gives
// the decoding error when the text is no notification.
using NotificationSink = std::function<base::Error(const std::string& json)>;

// The process's notifier: the text decoded and submitted (notifier::Submit).
NotificationSink NotifierSink();

// The agent's notification handler: an empty text is nothing; one that is
// no JSON object is logged at debug ("Cannot parse notification") and
// dropped; the rest go to sink (null: NotifierSink) on a task of their own,
// so the caller never waits for the notifier.
std::function<void(const std::string&)> NewNotificationHandler(NotificationSink sink, core::logs::Slog logger);

// What a self-check is made from; the checks themselves live with the
// shell's self-checks.
struct CheckInputs {
  std::string discoveryEndpoint;
  oauth2::TokenSourcePtr tokenSource;
  std::string installationID;
  base::Duration timeout = kSelfCheckTimeout;
  std::shared_ptr<core::broker::EngineKeeper> keeper;
  std::string address;
  core::logs::Slog logger;
};
// Gives the prepared checks of a run, in order.
using ChecksFactory = std::function<std::vector<core::diagnosis::Check>(const CheckInputs&)>;

// What the shell hands StartAgent beside the configuration and the store.
// Thread-safety: a plain value, read by the start.
struct Options {
  // The cloud's addresses and the sign-in clients (default: the process's).
  core::token::Settings tokenSettings = core::token::CurrentSettings();
  // The agent's listening address and state folder (default: the agent's).
  std::string address;
  std::string stateDir;
  // The single-instance lock (default: state::NewLock).
  std::function<core::state::AgentLock()> lock;
  // Where the agent's notifications go (default: NotifierSink).
  NotificationSink notify;
  ChecksFactory checks;
  // Applied after the agent's own (tests: time limits, runtime producers).
  std::vector<core::lease::manage::Option> managerOptions;
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration orgPollInterval = kOrgPollInterval;
};

class Process;
using ProcessPtr = std::shared_ptr<Process>;

// Starts one agent run. The start context must hold a start id
// (WithStartID); its end abandons the start: the agent is stopped and the
// context's error given. Failures: "agent connection failed: %w" (lock
// held, the agent could not start), ConnectTimeoutError, "agent: failed to
// save the address: %w", "create internal velkor client: %w", "create
// internal streaming velkor client: %w". In every failure the agent, if it
// started, has been stopped.
[[nodiscard]] base::Result<ProcessPtr> StartAgent(const base::Context& start_ctx, core::logs::Slog logger,
                                                  std::shared_ptr<core::config::Config> conf,
                                                  std::shared_ptr<core::state::Store> store, Options opts = {});

class Process : public std::enable_shared_from_this<Process> {
 public:
  const std::string Addr;

  // Cancels the agent and logs "Agent process stopped"; never waits.
  void Stop();
  // As Stop, and the run then ends with cause as its error (unless it
  // already ended with one), so the shell leaves its running state.
  void StopWithError(base::Error cause);
  // Waits until the agent has ended or ctx ends; gives why the agent ended
  // (none after a requested Stop), or ctx's error.
  [[nodiscard]] base::Error Wait(const base::Context& ctx) const;
  // Closed once the agent has ended and its error is set.
  base::Chan<base::Unit> Done() const { return wait_; }
  // The error the run ended with; only meaningful once Done is closed.
  base::Error ExitError() const;

  std::shared_ptr<core::broker::EngineKeeper> State() const { return agent_->Keeper(); }
  std::shared_ptr<core::agent::Agent> Instance() const { return agent_; }
  std::shared_ptr<engine::client::Client> Client() const { return dc_; }
  std::shared_ptr<engine::client::Client> StreamingClient() const { return sdc_; }
  const std::string& StartID() const { return startID_; }

  // Runs the self-checks for modes (all when none) on a task of its own and
  // submits SelfDiagnosisFinishedAction with the executed run.
  void RunSelfDiagnosis(const base::Context& ctx, const std::shared_ptr<core::config::Config>& conf,
                        core::logs::Slog logger, std::vector<core::diagnosis::Mode> modes = {});

  // The organization poll: a first check when none is stored, then one
  // every interval until the run ends. Nothing for a service account.
  void pollOrg(const base::Context& ctx);
  // Fetches the current organization; a changed one is stored and
  // OrgUpdateAction submitted.
  [[nodiscard]] base::Error checkForOrgUpdate(const base::Context& ctx);

  struct Parts {
    std::string addr;
    std::shared_ptr<core::agent::Agent> agent;
    oauth2::TokenSourcePtr tokenSource;
    std::shared_ptr<core::state::Store> store;
    std::string startID;
    std::shared_ptr<engine::client::Client> dc, sdc;
    std::shared_ptr<const core::organization::Client> orgClient;
    core::logs::Slog logger;
    ChecksFactory checks;
    base::Duration orgPollInterval = kOrgPollInterval;
  };
  explicit Process(Parts p);

 private:
  friend base::Result<ProcessPtr> StartAgent(const base::Context&, core::logs::Slog,
                                             std::shared_ptr<core::config::Config>,
                                             std::shared_ptr<core::state::Store>, Options);
  // The exit watcher's end: records the runner's report and closes wait_.
  void finish(base::Error report);

  std::shared_ptr<core::agent::Agent> agent_;
  oauth2::TokenSourcePtr tokenSource_;
  std::shared_ptr<core::state::Store> store_;
  base::Chan<base::Unit> wait_ = base::MakeChan<base::Unit>();
  const std::string startID_;
  std::shared_ptr<engine::client::Client> dc_, sdc_;
  std::shared_ptr<const core::organization::Client> orgClient_;
  core::logs::Slog logger_;
  ChecksFactory checks_;
  base::Duration orgPollInterval_;

  mutable std::mutex mu_;  // guards exitError_, stopCause_
  base::Error exitError_;
  base::Error stopCause_;
};

// The information rewrite: "<engine version> (via Quorvane Desktop 1.24.0)".
std::string RewriteServerVersion(const std::string& engine_version);

// The single-instance lock as this process holds it: one agent run at a
// time. A run that starts while an earlier run of this process still holds
// the lock waits for that run's end (or ctx's) instead of taking the lock a
// second time, so the earlier run's release never frees the later run's
// hold, and two agents never share the state folder. Safe for use by
// several tasks at once.
enum class RunLock { kAcquired, kHeldElsewhere, kAbandoned };
RunLock AcquireRunLock(const base::Context& ctx, const std::function<core::state::AgentLock()>& make);
void ReleaseRunLock();

}  // namespace desktop::ui::agent
