// The slot's cached lease: the worker lease a cloud slot used last, with
// the zone that granted it and the worker's last activity, kept in the
// state store so that a restarted actor, agent or application can ask for
// the same worker again.
//
//   cachedLease cache{slot, leasesOf(store)};
//   std::string previous = cache.GetLease().ID;
//   discovery::Datacenter zone = cache.GetDC();     // empty when unusable
//   cache.save(lease, zone, now);
//
// Each slot's record is written by that slot's lease actor only; the state
// store serialises the writes, so the caches of several slots may be used
// at once from their own actors.
#pragma once

#include <memory>

#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/lease.h"
#include "agent/pkg/state/state.h"
#include "agent/pkg/state/store.h"
#include "base/clock.h"

namespace agent::lease::manage {

// What the cache needs of the state store.
class leaseStore {
 public:
  virtual ~leaseStore() = default;
  virtual void OverrideLease(int index, const state::Lease& lease) = 0;
  virtual state::State State() const = 0;
};

// The state store's leases.
std::shared_ptr<leaseStore> leasesOf(std::shared_ptr<state::Store> store);

struct cachedLease {
  int index = 0;
  std::shared_ptr<leaseStore> store;

  // The slot's record; an empty record when the list is shorter.
  state::Lease GetLease() const;
  // The record's zone with its lease endpoint in normal form; empty when
  // the record has no endpoint or one that does not parse as a URL.
  discovery::Datacenter GetDC() const;
  // Writes the record; an empty lease id or lease endpoint empties it instead.
  void save(const lease::Lease& lease, const discovery::Datacenter& zone, base::Time lastActivity) const;
  // Writes an empty record at the slot (the list is never shortened).
  void resetCache() const;
};

}  // namespace agent::lease::manage
