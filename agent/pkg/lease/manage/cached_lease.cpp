#include "agent/pkg/lease/manage/cached_lease.h"

#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logs.h"
#include "base/url/url.h"

namespace agent::lease::manage {

namespace {

class storeLeases : public leaseStore {
 public:
  explicit storeLeases(std::shared_ptr<state::Store> s) : store_(std::move(s)) {}
  void OverrideLease(int index, const state::Lease& lease) override { store_->OverrideLease(index, lease); }
  state::State State() const override { return store_->State(); }

 private:
  std::shared_ptr<state::Store> store_;
};

}  // namespace

std::shared_ptr<leaseStore> leasesOf(std::shared_ptr<state::Store> store) {
  return std::make_shared<storeLeases>(std::move(store));
}

state::Lease cachedLease::GetLease() const {
  if (!store || index < 0) return {};
  state::State s = store->State();
  if (static_cast<size_t>(index) >= s.Leases.size()) return {};
  return s.Leases[index].value_or(state::Lease{});
}

discovery::Datacenter cachedLease::GetDC() const {
  state::Lease l = GetLease();
  if (l.Datacenter.LeaseEndpoint.empty()) return {};
  auto u = base::url::Parse(l.Datacenter.LeaseEndpoint);
  if (!u) {
    logs::Logger().Debug("Ignoring invalid worker obtain endpoint from cache", "endpoint",
                         l.Datacenter.LeaseEndpoint, "err", u.error());
    return {};
  }
  return discovery::Datacenter{l.Datacenter.ID, u->String(), l.Datacenter.Capability};
}

void cachedLease::save(const lease::Lease& lease, const discovery::Datacenter& zone, base::Time lastActivity) const {
  if (lease.ID.empty() || zone.LeaseEndpoint.empty()) {
    resetCache();
    return;
  }
  if (!store) return;
  store->OverrideLease(index, state::Lease{.ID = lease.ID,
                                           .Datacenter = {zone.ID, zone.LeaseEndpoint, zone.Capability},
                                           .LastActivity = lastActivity});
  logs::Logger().Trace("Saved worker last activity timestamp", "index", index, "last_activity",
                       FormatLocalRFC3339(lastActivity), "worker_id", lease.ID);
}

void cachedLease::resetCache() const {
  if (!store) return;
  store->OverrideLease(index, state::Lease{});
  logs::Logger().Trace("Cleaned up worker lease from cache", "index", index);
}

}  // namespace agent::lease::manage
