// The slot's cached lease: the worker lease a cloud slot used last, with
// the zone that granted it and the worker's last activity, kept in the
// state store so that a restarted actor, agent or application can ask for
// the same worker again.
//
//   cachedLease cache{slot, leasesOf(store)};
//   std::string previous = cache.GetLease().ID;
//   discovery::Datacenter zone = cache.GetDC();     // empty when unusable
//   cache.save(lease, zone, now);
//   cache.saveVersions(record);                      // the worker's GET /version
//   if (auto v = cache.Versions()) answer(v->apiVersion);
//
// Each slot's record is written by that slot's lease actor only (the
// versions also by a task the actor starts: they have a store operation of
// their own); the state store serialises the writes, so the caches of
// several slots may be used at once from their own actors. The copies of
// one cache share what it has read of the versions; any task may use them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/logs/logger.h"
#include "engine/client/client.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/state/state.h"
#include "agent/pkg/state/store.h"
#include "base/clock.h"

namespace agent::lease::manage {

// What the cache needs of the state store.
class leaseStore {
 public:
  virtual ~leaseStore() = default;
  // Keeps the record's versions.
  virtual void OverrideLease(int index, const state::Lease& lease) = 0;
  virtual void OverrideVersions(int index, const base::json::RawMessage& versions) = 0;
  virtual state::State State() const = 0;
};

// What a slot knows of its last worker's engine.
struct WorkerVersions {
  std::string record;      // the GET /version answer's body as the engine gave it
  std::string apiVersion;  // its ApiVersion
};

// The state store's leases.
std::shared_ptr<leaseStore> leasesOf(std::shared_ptr<state::Store> store);

struct cachedLease {
  int index = 0;
  std::shared_ptr<leaseStore> store;
  // The versions as read from the store (once) or last saved; shared by
  // the cache's copies.
  struct versionsSlot {
    std::once_flag loaded;
    std::mutex mu;  // guards known
    std::shared_ptr<const WorkerVersions> known;
  };
  std::shared_ptr<versionsSlot> versions = std::make_shared<versionsSlot>();

  // The slot's record; an empty record when the list is shorter.
  state::Lease GetLease() const;
  // The record's zone with its lease endpoint in normal form; empty when
  // the record has no endpoint or one that does not parse as a URL.
  discovery::Datacenter GetDC() const;
  // Writes the record; an empty lease id or lease endpoint empties it instead.
  void save(const lease::Lease& lease, const discovery::Datacenter& zone, base::Time lastActivity) const;
  // Writes an empty record at the slot (the list is never shortened); the
  // versions stay.
  void resetCache() const;

  // The versions of the slot's last worker; null while none is known.
  std::shared_ptr<const WorkerVersions> Versions() const;
  // Keeps record (a GET /version answer's body) as the slot's versions, in
  // memory and in the store. Fails, keeping what was known, when record is
  // no version record or names no API version.
  [[nodiscard]] base::Error saveVersions(std::string record) const;
};

// How long the versions of a worker just connected may take.
inline constexpr base::Duration kVersionsTimeout = std::chrono::seconds(30);

// Asks the worker's engine for its versions on a task of its own and keeps
// them with cache; the ask ends with ctx (the active period) or after
// kVersionsTimeout. A failure is logged and leaves what was known.
void rememberWorkerVersions(const base::Context& ctx, std::shared_ptr<engine::client::Client> engine,
                            cachedLease cache, logs::Slog logger);

}  // namespace agent::lease::manage
