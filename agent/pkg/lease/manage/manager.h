// The lease manager: the agent's engine API handler. It wraps the routing
// and request-rewriting middlewares around one innermost step that asks its
// actor tree for the handler of the request (the runtime in use: cloud
// slots, the local engine or the embedded VM) and lets that handler serve
// it. It owns the actor system and the root actor "manager", and holds what
// the actors share.
//
//   auto m = manage::NewManager(client, logger, keeper, {manage::WithCapacity(2)});
//   server.Handle(m);                         // every engine call
//   m->SwitchToRuntime("local", "default", "unix:///var/run/velkor.sock");
//   auto cause = m->Done().Recv();            // a permanent failure, once
//
// Fields are set before the root actor starts and only read afterwards; any
// number of requests may be served at once, and every member may be called
// from any task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actor/actor.h"
#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/config/settings.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/filesync/filesync.h"
#include "agent/pkg/lease/client.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

class Manager;
class ManagerActor;
struct DirectRoute;
struct HandlerRequest;

// How long a request waits for a handler from the actor tree, and how long
// the stop waits for the tree to end.
inline constexpr base::Duration kHandlerTimeout = std::chrono::seconds(180);
inline constexpr base::Duration kStopTimeout = std::chrono::seconds(10);

// The endpoint's own answers when no worker can be had.
inline constexpr char kNoWorkersMessage[] = "Failed to serve the request, no workers available";
inline constexpr char kTimeoutMessage[] = "Failed to serve the request due to timeout {}";
inline constexpr char kCancelledMessage[] = "Failed to serve the request due to cancelled request";
inline constexpr char kStoppingMessage[] = "Failed to get a worker: agent will be stopped";

// Makes the props of one runtime child of the manager actor for a switch
// (type, name, host); the manager actor adds its logging middleware.
struct RuntimeChild {
  actor::Props props;
  std::string prefix;  // name prefix ("leases", "local-lease", "embedded")
};
using RuntimeFactory = std::function<RuntimeChild(ManagerActor& parent, const std::string& name,
                                                  const std::string& host)>;

using Option = std::function<void(Manager&)>;

Option WithConfig(config::AgentGlobalOptions conf);
Option WithStore(std::shared_ptr<state::Store> store);
Option WithKeys(tunnel::KeyPair keys);
Option WithDiscovery(std::shared_ptr<discovery::Cloud> cloud);
Option WithCapacity(int capacity);
// Appended after the lease-conservation middleware, in order.
Option WithExtraMiddlewares(std::vector<velkor::Middleware> middlewares);
Option WithMutagenClient(std::shared_ptr<filesync::SyncClient> client);
// The request's wait for a handler (default 180 s) and the stop's wait for
// the actor tree (default 10 s).
Option WithHandlerTimeout(base::Duration d);
Option WithStopTimeout(base::Duration d);
// The child for a runtime type ("qxc", "local", "embedded") in place of the
// built-in one.
Option WithRuntime(std::string type, RuntimeFactory factory);

class Manager : public base::http::Handler, public std::enable_shared_from_this<Manager> {
 public:
  ~Manager() override;

  // Runs the chain: routing context, lease conservation, the extra
  // middlewares, then the wait for a handler from the actor tree.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

  // Asks the tree for a handler without serving a request. Fails with the
  // context's error, "unknown reply type: <none>" or, once stopping, the
  // cancelled-context error.
  [[nodiscard]] base::Error Trigger(const base::Context& ctx);
  // Stops without a cause and waits until Done is closed; gives the cause of
  // an earlier self-stop that nobody has taken.
  [[nodiscard]] base::Error Stop();
  // The stop cause (at most one, to one receiver), then closed.
  base::Chan<base::Error> Done() const { return done; }
  // Closed once the stop has begun; every waiting request watches it.
  base::Chan<base::Unit> Stopping() const { return stopping; }
  // Sends InterruptRequest to the root actor, without waiting.
  void Interrupt();
  // Sends RuntimeChanged to the root actor, without waiting.
  void SwitchToRuntime(const std::string& type, const std::string& name, const std::string& host);
  // Runs the stop once, on a task of its own: cancels the manager context,
  // poisons the root actor (bounded wait), hands a cause over on Done when
  // there is one, closes Done.
  void stop(base::Error cause);

  // Shared with the actors; set before the root actor is spawned.
  std::unique_ptr<actor::System> system;
  actor::Ref pid;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<lease::Client> client;
  int capacity = 1;
  std::shared_ptr<state::Store> store;
  config::AgentGlobalOptions conf;
  std::shared_ptr<discovery::Cloud> cloud;
  std::shared_ptr<broker::EngineKeeper> keeper;
  std::shared_ptr<filesync::SyncClient> mutagenClient;
  std::vector<velkor::Middleware> extraMiddlewares;
  tunnel::KeyPair keys;
  bool keysSet = false;
  base::Duration handlerTimeout = kHandlerTimeout;
  base::Duration stopTimeout = kStopTimeout;
  std::map<std::string, RuntimeFactory> runtimes;
  logs::Slog logger;     // component "lease-manager"
  logs::Slog baseLogger;  // the logger given to NewManager

  // The handler the current runtime gives every request, when it published
  // one, stamped with the number of switches the manager actor had handled.
  // Requests use it only while no switch is under way (gen equal to
  // switches), so they keep the order of the actor path.
  struct published {
    base::http::HandlerPtr handler;
    uint64_t gen = 0;
  };
  std::atomic<const published*> fast{nullptr};
  std::atomic<uint64_t> switches{0};
  // Published handlers live as long as the manager, since requests may
  // still read one that was replaced; touched by the manager actor only.
  std::vector<std::unique_ptr<published>> keep;
  // The cloud slots' direct routes (capacity entries), stamped as fast is.
  // A request takes its slot's route when its slot is known without the
  // router: a direct route, or the only slot. Entries live as long as the
  // manager (each holds its slot's state weakly); touched by the manager
  // actor only, read by requests.
  struct slotRoute {
    std::shared_ptr<const DirectRoute> route;
    uint64_t gen = 0;
  };
  std::unique_ptr<std::atomic<const slotRoute*>[]> slots;
  std::vector<std::unique_ptr<slotRoute>> keptRoutes;
  // Empties every slot's route (the manager actor, at a switch).
  void clearRoutes();

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<lease::Client>, logs::Slog,
                                             std::shared_ptr<broker::EngineKeeper>, std::vector<Option>);
  // The chain's end calls serveHTTPWithActor and answerPublished.
  friend class ChainEnd;
  Manager() = default;

  void serveHTTPWithActor(base::http::ResponseWriter& w, base::http::Request& r);
  enum AskOutcome { kAnswered, kLimitPassed, kStopped };
  // Asks the actors for a handler until a reply, the limit or the stop;
  // the reply (or its failure) counts only when *outcome is kAnswered.
  base::Result<actor::Message> askForHandler(const HandlerRequest& req, const base::Context& limited,
                                             AskOutcome* outcome);
  // The published handler's answer on the caller's task, for middlewares
  // that run the rest of the chain as a round tripper; nothing while the
  // request has to wait for the actors.
  std::optional<base::Result<base::http::ResponsePtr>> answerPublished(const base::http::RequestPtr& req);
  // Serves r on its slot's direct route; false when there is none to take.
  bool serveDirect(base::http::ResponseWriter& w, base::http::Request& r);
  // A channel with room for one handler, filled (or closed empty) by a task
  // that asks the root actor.
  base::Chan<base::http::HandlerPtr> trigger(const base::Context& ctx, bool diagnosis, bool internal);

  base::http::HandlerPtr chain;
  base::Chan<base::Error> done = base::MakeChan<base::Error>();
  base::Chan<base::Unit> stopping = base::MakeChan<base::Unit>();
  std::atomic<bool> stopped{false};  // set when the stop begins
  std::once_flag stopOnce;
};

// Never fails. Options apply in order after the defaults; the root actor
// starts with the cloud runtime.
std::shared_ptr<Manager> NewManager(std::shared_ptr<lease::Client> client, logs::Slog logger,
                                    std::shared_ptr<broker::EngineKeeper> keeper, std::vector<Option> options = {});

}  // namespace agent::lease::manage
