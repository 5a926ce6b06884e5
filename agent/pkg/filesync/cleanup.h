// The orphan cleanup: terminates every session whose label "remote" is the
// id of no lease in the state store, once at start and again whenever a
// cloud lease is obtained. Each run lists, compares and terminates on its
// own, each step within 10 seconds.
//
//   auto cleanup = filesync::NewCleanupService(client, store, logger);
//   keeper->Subscribe(cleanup->CleanupSubscription());
//
// Runs may overlap; the service may be used by several tasks at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/state.h"
#include "base/result.h"
#include "syncengine/session.h"

namespace agent::state {
class Store;
}

namespace agent::filesync {

class Client;

// What the cleanup needs of the file-sync client.
class CleanupClient {
 public:
  virtual ~CleanupClient() = default;
  [[nodiscard]] virtual base::Result<std::vector<syncengine::SessionState>> ListSyncs(
      const base::Context& ctx, const syncengine::Selection& selection) = 0;
  [[nodiscard]] virtual base::Error TerminateSyncs(const base::Context& ctx, const syncengine::Selection& selection) = 0;
};

// The client as a CleanupClient.
std::shared_ptr<CleanupClient> AsCleanupClient(std::shared_ptr<Client> client);

// Where the cleanup reads the recent leases.
using LeaseSource = std::function<std::vector<std::optional<state::Lease>>()>;
LeaseSource StoreLeases(std::shared_ptr<state::Store> store);

class CleanupService : public std::enable_shared_from_this<CleanupService> {
 public:
  CleanupService(std::shared_ptr<CleanupClient> client, LeaseSource leases, logs::Slog logger)
      : client(std::move(client)), leases(std::move(leases)), logger(std::move(logger)) {}

  // Starts a run at once, and returns the subscription that starts one for
  // each ObtainedLeaseAction whose new state is a CloudState. Never blocks
  // the keeper.
  keeper::Subscription<broker::EngineState> CleanupSubscription();
  // One run: list, compare, terminate; failures are logged.
  void terminateOrphanedSyncs();
  [[nodiscard]] base::Result<std::vector<std::string>> orphanedSyncs();

  std::shared_ptr<CleanupClient> client;
  LeaseSource leases;
  logs::Slog logger;
};

// The session's label "remote" matches the ID of none of leases (empty
// slots match nothing).
bool isOrphaned(const syncengine::SessionState& session, const std::vector<std::optional<state::Lease>>& leases);

std::shared_ptr<CleanupService> NewCleanupService(std::shared_ptr<Client> client, std::shared_ptr<state::Store> store,
                                                  logs::Slog logger);

}  // namespace agent::filesync
