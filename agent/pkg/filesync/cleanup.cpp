/*
 * Finds file-sync sessions whose lease is gone and terminates them in one call. The subscription
 * starts a run on a task of its own; the run lists all sessions, reads the leases, keeps the
 * identifiers that match none, and hands these to the client. A failed run is only logged, and the
 * next attempt comes with the next cloud lease.
 */
#include "agent/pkg/filesync/cleanup.h"

#include "agent/pkg/filesync/client.h"
#include "agent/pkg/state/store.h"
#include "base/task.h"

namespace agent::filesync {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStepLimit = 10s;

// Forwards to the shared Client, which the adapter keeps alive, so the service depends on two
// calls only and tests can put a fake in its place.
class ClientAdapter : public CleanupClient {
 public:
  explicit ClientAdapter(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<syncengine::SessionState>> ListSyncs(const base::Context& ctx,
                                                                const syncengine::Selection& s) override {
    return c_->ListSyncs(ctx, s);
  }
  base::Error TerminateSyncs(const base::Context& ctx, const syncengine::Selection& s) override {
    return c_->TerminateSyncs(ctx, s);
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

std::shared_ptr<CleanupClient> AsCleanupClient(std::shared_ptr<Client> client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

LeaseSource StoreLeases(std::shared_ptr<state::Store> store) {
  // The store is read at each call, so every run sees the leases of that moment.
  return [store] { return store->State().Leases; };
}

std::shared_ptr<CleanupService> NewCleanupService(std::shared_ptr<Client> client, std::shared_ptr<state::Store> store,
                                                  logs::Slog logger) {
  return std::make_shared<CleanupService>(AsCleanupClient(std::move(client)), StoreLeases(std::move(store)),
                                          logger.With("component", "filesync-cleanup"));
}

// A missing label counts as "", and leases with an empty ID are skipped, so an unlabelled session
// is always orphaned. With leases A, none and B, label "B" is kept and "C" is not.
bool isOrphaned(const syncengine::SessionState& session, const std::vector<std::optional<state::Lease>>& leases) {
  auto it = session.labels.find(kRemoteLabel);
  std::string remote = it == session.labels.end() ? "" : it->second;
  for (const auto& l : leases)
    if (l && !l->ID.empty() && l->ID == remote) return false;
  return true;
}

base::Result<std::vector<std::string>> CleanupService::orphanedSyncs() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStepLimit);
  auto sessions = client->ListSyncs(ctx, All());
  cancel();
  if (!sessions) return base::Wrap(sessions.error(), "list syncs");
  // Leases are read after the listing, so one stored while the listing was under way still
  // protects its session.
  auto current = leases();
  std::vector<std::string> out;
  for (const auto& s : *sessions)
    if (isOrphaned(s, current)) out.push_back(s.identifier);
  return out;
}

void CleanupService::terminateOrphanedSyncs() {
  auto ids = orphanedSyncs();
  if (!ids) {
    logger.Warn("Failed to find orphaned syncs", "err", ids.error());
    return;
  }
  // Stopping here means ByIDs is never given an empty list.
  if (ids->empty()) return;
  // A fresh context gives termination its full 10 seconds, however long the listing took.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStepLimit);
  logger.Debug("Terminating orphaned syncs", "count", static_cast<int64_t>(ids->size()));
  auto e = client->TerminateSyncs(ctx, ByIDs(*ids));
  cancel();
  if (e) logger.Error("Failed to terminate orphaned syncs", "err", e);
  else logger.Debug("Terminated orphaned syncs", "count", static_cast<int64_t>(ids->size()));
}

keeper::Subscription<broker::EngineState> CleanupService::CleanupSubscription() {
  // The service must already be owned by a shared_ptr, or this throws. The returned subscription
  // then keeps it alive.
  auto self = shared_from_this();
  base::Go([self] { self->terminateOrphanedSyncs(); }, "file sync cleanup");
  return [self](const keeper::Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& next) {
    if (!a.As<broker::ObtainedLeaseAction>()) return;
    // A null next state fails the cast too and is ignored.
    if (!dynamic_cast<const broker::CloudState*>(next.get())) return;
    base::Go([self] { self->terminateOrphanedSyncs(); }, "file sync cleanup");
  };
}

}  // namespace agent::filesync
