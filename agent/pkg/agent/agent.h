// The agent: the process-internal server that gives engine API clients their
// one local endpoint. It owns the listener, the HTTP server, the agent's
// engine-state keeper, the cloud clients and the lease manager, which
// answers every engine call from the runtime currently chosen.
//
//   auto a = agent::New({agent::WithConfig(cfg), agent::WithTokenSource(src),
//                        agent::WithKeys(*keys)});
//   auto addr = a->Start();                 // "tcp://127.0.0.1:41234"
//   base::Go([a] { auto err = a->Done().Recv(); ... });   // take the one result
//   a->SwitchTo("local", "default", "unix:///var/run/velkor.sock");
//   a->Stop();
//
// An Agent is started once; a restart is a new Agent. Start is called by its
// owner's task; Stop, Done, Ready, SwitchTo, TriggerLease, Keeper, SessionID
// and AccountName may be called from any task at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/filesync/daemon.h"
#include "agent/pkg/lease/manage/manager.h"
#include "agent/pkg/lease/sessionid.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/net/listener.h"

namespace agent::agent {

// The one process-wide "incorrect token" error: the agent returns it (or
// wraps a token failure with it) when the sign-in is refused for good; the
// shell recognises it with base::Is.
const base::Error& ErrIncorrectToken();

// Limits of the token check.
inline constexpr base::Duration kTokenCheckTimeout = std::chrono::seconds(1200);
// A sign-in that failed for a while (the service unreachable or failing:
// refused, no name, a time-out, a 5xx answer) is tried again after a wait
// that doubles from the first to the cap, until it succeeds or the agent
// stops; calls to the endpoint are answered 503 with the failure meanwhile.
inline constexpr base::Duration kSignInRetryFirst = std::chrono::milliseconds(500);
inline constexpr base::Duration kSignInRetryCap = std::chrono::seconds(4);

// Whether a failed sign-in may succeed later without a new one.
bool IsTemporarySignInFailure(const base::Error& err);

inline constexpr char kDefaultAddress[] = "tcp://localhost:0";
inline constexpr char kAccountContextHeader[] = "X-QXC-Account-Context";

struct Handlers {
  // Receives agent notifications (JSON texts) raised by lease-service answers.
  std::function<void(const std::string&)> notifications;
};

using MutagenDaemonFactory = std::function<base::Result<std::unique_ptr<filesync::Daemon>>()>;

class Agent;
using Option = std::function<void(Agent&)>;

Option WithConfig(std::shared_ptr<config::Config> conf);
Option WithStore(std::shared_ptr<state::Store> store);
Option WithTokenSource(oauth2::TokenSourcePtr source);
Option WithAccountContext(std::string account_context, std::string header_name);
Option WithNotificationHandler(std::function<void(const std::string&)> handler);
Option WithKeys(tunnel::KeyPair keys);
Option WithOfflineAllowed();
Option WithLogger(logs::Slog logger);
// Appended after the agent's own middlewares, in order.
Option WithExtraMiddlewares(std::vector<velkor::Middleware> middlewares);
Option WithMutagenDaemonOptions(std::shared_ptr<logs::LevelVar> level, std::shared_ptr<base::Writer> writer);
// Where to listen: "tcp://host:port" or "unix:///path" (default
// "tcp://localhost:0").
Option WithAddress(std::string address);
// The folder of the state files (default: the state store's default folder).
Option WithStateDir(std::string dir);
// Subscriptions registered before the agent's own ones.
Option WithSubscriptions(std::vector<keeper::Subscription<broker::EngineState>> subscriptions);
// How often a tunnelled engine's memory is read (default 10 s).
Option WithUsagePollInterval(base::Duration interval);
// Lease-manager options applied after the agent's own (time limits, runtime
// producers).
Option WithManagerOptions(std::vector<lease::manage::Option> options);

// Builds the record: options first, then the defaults of what they left
// empty. Never fails.
std::shared_ptr<Agent> New(std::vector<Option> options = {});

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Opens the listener, creates the agent context and the keeper, starts the
  // serving task and gives the listening URL. Fails with "listen %q: %w".
  [[nodiscard]] base::Result<std::string> Start();
  // Ends the agent context; returns at once. Nothing before Start.
  void Stop();
  // Exactly one value (the result of the serving task; success after a
  // normal stop), then closed. The listener closes once it has been taken.
  base::Chan<base::Error> Done() const { return done_; }
  // Closed once the HTTP server serves.
  base::Chan<base::Unit> Ready() const { return ready_; }
  // Waits until ready (or the agent's end, which drops the switch) and
  // switches the runtime: "qxc", "local" (name, host) or "embedded".
  void SwitchTo(const std::string& type, const std::string& name, const std::string& host);
  // Waits until ready and asks the lease manager for a worker. Fails with
  // "agent is not running" when the agent ended first.
  [[nodiscard]] base::Error TriggerLease(const base::Context& ctx);
  std::shared_ptr<broker::EngineKeeper> Keeper() const;
  std::string SessionID() const { return sessionID->Get(); }
  std::string AccountName() const { return accountContext; }

  // Fields, filled by the options and New (see the options above).
  std::shared_ptr<config::Config> conf;
  std::string stateDir;
  std::shared_ptr<state::Store> store;
  agent::Handlers handlers;
  oauth2::TokenSourcePtr tokenSource;
  std::shared_ptr<lease::SessionIDHolder> sessionID;
  tunnel::KeyPair keys;
  bool allowOffline = false;
  MutagenDaemonFactory mutagenDaemonFactory;
  std::vector<velkor::Middleware> extraMiddlewares;
  std::vector<keeper::Subscription<broker::EngineState>> subscriptions;
  std::vector<lease::manage::Option> managerOptions;
  base::Duration usagePollInterval = std::chrono::seconds(10);
  logs::Slog logger;
  bool loggerSet = false;
  std::string addr;
  std::string accountContext;
  bool accountContextSet = false;
  std::string headerAccountContextKey;

 private:
  friend std::shared_ptr<Agent> New(std::vector<Option> options);
  Agent() = default;

  // The serving task's body; its result goes to done_.
  base::Error run(const base::net::ListenerPtr& listener);
  // Waits for ready_ or the agent's end; false when the agent ended first.
  bool waitReady() const;

  base::Chan<base::Unit> ready_ = base::MakeChan<base::Unit>();
  base::Chan<base::Error> done_ = base::MakeChan<base::Error>();
  // Closed when the serving task has ended, so waits for readiness end too.
  base::Chan<base::Unit> ended_ = base::MakeChan<base::Unit>();
  std::atomic<bool> started_{false};

  mutable std::mutex mu_;  // guards ctx_, cancel_, keeper_, manager_
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<broker::EngineKeeper> keeper_;
  std::shared_ptr<lease::manage::Manager> manager_;
};

// The token check: a token from source within limit, cut short when stop
// ends; a permanent authorization failure comes back as "<err>: incorrect
// token" (ErrIncorrectToken in its chain).
[[nodiscard]] base::Result<token::WithProfile> checkToken(const oauth2::TokenSourcePtr& source,
                                                          base::Duration limit = kTokenCheckTimeout,
                                                          const base::Context& stop = base::Background());
// The lease manager's stop cause as the agent's result: ErrIncorrectToken
// for a sign-in refused for good, else the cause.
base::Error handleError(const base::Error& cause);

// Listens at address (tcp, unix); the URL comes back with the real port.
[[nodiscard]] base::Result<std::pair<base::net::ListenerPtr, std::string>> listen(const std::string& address);

// The guard in front of the endpoint: requests from web pages (an Origin,
// or Sec-Fetch-Site, -Dest or -User) and, on TCP, requests whose Host is not a
// loopback name or address are answered 403 with a plain-text reason.
base::http::HandlerPtr LocalOnly(base::http::HandlerPtr next, bool tcp);
// The endpoint server's connection check: a loopback peer of another user
// than this process's (or root) is refused, with one log line.
std::function<base::Error(const base::net::Stream&)> OwnUserOnly(logs::Slog logger);
// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1, with
// or without a port.
bool isLoopbackHost(const std::string& host);

}  // namespace agent::agent
