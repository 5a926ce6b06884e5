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
  // Called in the manager actor's turn as it switches away from the child,
  // before the child's stop is sent; none: nothing to tell.
  std::function<void()> leaving;
};
using RuntimeFactory = std::function<RuntimeChild(ManagerActor& parent, const std::string& name,
                                                  const std::string& host)>;

using Option = std::function<void(Manager&)>;

// What the manager actor publishes for requests to take without asking the
// actors (a runtime's handler, a cloud slot's route), in entries that a
// request holds while it uses one. An entry withdrawn, or replaced, lets go
// of its value as soon as no request holds it, and is reused for a later
// value: the table keeps as many entries as are published or in use at
// once, however many runtimes come and go. put and withdraw are the
// manager actor's; take and drop any request's.
template <typename T>
class publishedTable {
 public:
  struct entry {
    T value;
    uint64_t gen = 0;  // the switches the manager actor had handled
    mutable std::atomic<int64_t> users{0};
    bool live = false;  // published; the manager actor's
  };

  // An entry holding value, for the manager actor to publish.
  const entry* put(T value, uint64_t gen) {
    sweep();
    entry* e = nullptr;
    for (auto& x : entries_) {
      if (!x->live && x->users.load() == 0) {
        e = x.get();
        break;
      }
    }
    if (!e) {
      entries_.push_back(std::make_unique<entry>());
      size_.store(entries_.size());
      e = entries_.back().get();
    }
    e->value = std::move(value);
    e->gen = gen;
    e->live = true;
    return e;
  }
  // e is no longer published (taken off its slot first).
  void withdraw(const entry* e) {
    if (!e) return;
    auto* w = const_cast<entry*>(e);
    w->live = false;
    if (w->users.load() == 0) w->value = T();
  }
  // Lets go of the values that the last requests holding them have dropped.
  void sweep() {
    for (auto& x : entries_)
      if (!x->live && x->value && x->users.load() == 0) x->value = T();
  }
  size_t size() const { return size_.load(); }

  // The entry at slot, held, when one is published there; nullptr otherwise.
  static const entry* take(const std::atomic<const entry*>& slot) {
    const entry* e = slot.load();
    if (!e) return nullptr;
    e->users.fetch_add(1);
    // Withdrawn meanwhile: its value may be gone, or another's.
    if (slot.load() != e) {
      e->users.fetch_sub(1);
      return nullptr;
    }
    return e;
  }
  static void drop(const entry* e) {
    if (e) e->users.fetch_sub(1);
  }

 private:
  std::vector<std::unique_ptr<entry>> entries_;
  std::atomic<size_t> size_{0};
};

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
  using published = publishedTable<base::http::HandlerPtr>::entry;
  std::atomic<const published*> fast{nullptr};
  std::atomic<uint64_t> switches{0};
  publishedTable<base::http::HandlerPtr> keep;
  // The cloud slots' direct routes (capacity entries), stamped as fast is.
  // A request takes its slot's route when its slot is known without the
  // router: a direct route, or the only slot. Each route holds its slot's
  // state weakly.
  using slotRoute = publishedTable<std::shared_ptr<const DirectRoute>>::entry;
  std::unique_ptr<std::atomic<const slotRoute*>[]> slots;
  publishedTable<std::shared_ptr<const DirectRoute>> keptRoutes;
  // Withdraws every slot's route (the manager actor, at a switch).
  void clearRoutes();
  // Withdraws the published handler (likewise).
  void clearHandler();
  // Set by the root actor's last instance as it goes (not at a restart).
  std::atomic<bool> rootEnded{false};
  // The current child's leaving hook (called once, whoever calls it first),
  // published by the manager actor so that a switch tells the child at the
  // user's call, not once the actor has read the switch.
  void publishLeaving(std::function<void()> leaving);
  std::function<void()> takeLeaving();
  // The last failure of each runtime child, as its supervisor saw it (the
  // manager actor's turns only): the cause of the manager's end when that
  // child stops for good.
  std::map<std::string, base::Error> childFailures;

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<lease::Client>, logs::Slog,
                                             std::shared_ptr<broker::EngineKeeper>, std::vector<Option>);
  // The chain's end calls serveHTTPWithActor and answerPublished.
  friend class ChainEnd;
  Manager() = default;
  std::mutex leavingMu;  // guards leaving
  std::function<void()> leaving;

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
