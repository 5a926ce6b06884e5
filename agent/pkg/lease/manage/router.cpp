/*
 * Hands lease messages to a fixed row of slot actors and passes what those slots report to the
 * parent actor. Started fills routes; after that a HandlerRequest goes on under the asker's own
 * sender, so the slot answers the asker and the router keeps no pending call. indexForHash pins a
 * hash to a slot with a recency list and a map of iterators into it, which have to change
 * together. With routerProps, the supervisor writes a failure map that the Terminated branch
 * reads, and a match there makes the router itself fail.
 */
#include "agent/pkg/lease/manage/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/pkg/lease/errors.h"
#include "agent/pkg/lease/manage/idle.h"
#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/lease/manage/replies.h"
#include "agent/pkg/lease/routing.h"
#include "base/http/handler.h"

namespace agent::lease::manage {

namespace {

// Looks at the error's own node and does not walk Unwrap, so a T wrapped in another error does not
// match.
template <typename T>
bool TopIs(const actor::Message& m) {
  base::Error err = m.AsError();
  return err && dynamic_cast<const T*>(err.node()) != nullptr;
}

const base::http::HandlerPtr& inactiveContextHandler() {
  // Allocated once and never destroyed, so replies that still hold the handler at process exit
  // stay valid.
  static const base::http::HandlerPtr& h = *new base::http::HandlerPtr(
      base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request&) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(410);
        (void)w.Write(std::string(kInactiveContextMessage));
      }));
  return h;
}

}  // namespace

// A capacity below 1 counts as 1, which keeps the modulo in indexForHash from dividing by zero.
routerActor::routerActor(int capacity, std::function<actor::Props(int)> p, logs::Slog l,
                         std::shared_ptr<slotFailures> failures)
    : props(std::move(p)),
      logger(l.With("component", "routing")),
      capacity_(capacity < 1 ? 1 : capacity),
      failures_(std::move(failures)) {
  routes.reserve(capacity_);
}

// Passes no failure map, so a slot that stops does not fail a router made here.
std::unique_ptr<routerActor> newRouterActor(int capacity, std::function<actor::Props(int)> props,
                                            logs::Slog logger) {
  return std::make_unique<routerActor>(capacity, std::move(props), std::move(logger));
}

actor::Props routerProps(int capacity, std::function<actor::Props(int)> props, logs::Slog logger) {
  // Created outside the producer, so the supervisor and each router instance the producer makes,
  // restarted ones included, share one map.
  auto failures = std::make_shared<slotFailures>();
  return actor::Props::FromProducer([capacity, props, logger, failures] {
           return std::make_unique<routerActor>(capacity, props, logger, failures);
         })
      .WithSupervisor([failures](const actor::Ref& slot, const base::Error& reason) {
        (*failures)[slot.Id()] = reason;
        return actor::Directive::kRestart;
      });
}

int routerActor::indexForHash(const std::string& hash) {
  auto it = assignedIndexes_.find(hash);
  if (it != assignedIndexes_.end()) {
    // splice moves the node without invalidating its iterator, so the map entry needs no update.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  int slot = nextIndex;
  // Before Started routes is empty and capacity_ stands in. With 3 slots, nextIndex 2 wraps to (2
  // + 1) % 3 = 0.
  nextIndex = (nextIndex + 1) % static_cast<int>(routes.empty() ? capacity_ : routes.size());
  lru_.emplace_front(hash, slot);
  assignedIndexes_[hash] = lru_.begin();
  if (lru_.size() > kMaxAssignedHashes) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    assignedIndexes_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return slot;
}

void routerActor::Receive(actor::Context& ctx) {
  const actor::Message& m = ctx.Message();
  if (m.Is<actor::Started>()) {
    // A second Started must not append another set of slots.
    if (!routes.empty()) return;
    for (int i = 0; i < capacity_; ++i) routes.push_back(ctx.SpawnPrefix(props(i), fmt::format("lease-{}", i)));
    return;
  }
  if (auto* r = m.As<HandlerRequest>()) {
    if (routes.empty()) return;
    int slot = 0;
    if (auto [direct, ok] = lease::IsDirectRoute(r->ctx); ok) {
      // Compared as int64_t before the cast below; narrowed first, 4294967296 would turn into slot
      // 0.
      if (direct < 0 || direct >= static_cast<int64_t>(routes.size())) {
        // Only a request that bypassed the routing context gets here.
        logger.Warn("Request for a slot outside the router's range", "slot", direct, "slots",
                    static_cast<int64_t>(routes.size()));
        ctx.Respond(HandlerReply{inactiveContextHandler()});
        return;
      }
      slot = static_cast<int>(direct);
    } else {
      slot = indexForHash(lease::GetRequestHash(r->ctx));
    }
    ctx.RequestWithCustomSender(routes[slot], HandlerRequest{r->ctx, r->diagnosis, r->internalCall}, ctx.Sender());
    return;
  }
  if (auto* p = m.As<PublishedRoute>()) {
    // Only a slot's own actor speaks for it; the manager actor takes it
    // from the router it has now.
    if (p->slot >= 0 && p->slot < static_cast<int>(routes.size()) && ctx.Sender() == routes[p->slot] &&
        ctx.Parent())
      ctx.RequestWithCustomSender(ctx.Parent(), m, ctx.Self());
    return;
  }
  if (m.Is<InterruptRequest>()) {
    for (const auto& slot : routes) ctx.RequestWithCustomSender(slot, InterruptRequest{}, ctx.Sender());
    return;
  }
  if (m.Is<DiscoveryFailed>() || TopIs<lease::PermanentLeaseObtainError>(m) || TopIs<lease::LeaseDeniedError>(m)) {
    if (ctx.Parent()) ctx.Forward(ctx.Parent());
    return;
  }
  if (m.Is<actor::Stopping>() || m.Is<actor::Restarting>()) {
    // From here on, slots ending along with the router are not taken for failures.
    ending_ = true;
    return;
  }
  if (auto* t = m.As<actor::Terminated>()) {
    base::Error failure;
    if (failures_) {
      if (auto f = failures_->find(t->who.Id()); f != failures_->end()) {
        failure = f->second;
        failures_->erase(f);
      }
    }
    auto it = std::find(routes.begin(), routes.end(), t->who);
    // A slot that failed and stopped for good, past its restart budget: the
    // runtime cannot serve it.
    if (it != routes.end() && !ending_ && failure)
      ctx.Fail(base::Wrapf(failure, "the lease actor of slot {} stopped", it - routes.begin()));
    return;
  }
  // Has to stay below the lifecycle branches, or it would swallow the messages they handle.
  if (m.IsSystem()) return;
  logger.Warn("Router does not support this message type", "type", std::string(m.Name()));
}

}  // namespace agent::lease::manage
