/*
 * Keeps one worker's lease, datacenter and engine versions in the state store, in the slot given
 * by index. Reads answer with empty values when the store, the slot or a valid record is missing,
 * so callers need no error path. Versions are also held in memory: the stored record is loaded at
 * most once, and a newly learned one replaces it. A background task can ask the engine for its
 * versions and save them by the same route.
 */
#include "agent/pkg/lease/manage/cached_lease.h"

#include "agent/pkg/lease/manage/messages.h"
#include "agent/pkg/logs/logs.h"
#include "base/json/codec.h"
#include "base/json/text.h"
#include "base/task.h"
#include "base/url/url.h"
#include "engine/api/types/system/version.h"

namespace agent::lease::manage {

namespace {

// Passes the calls on to the shared store, so the cache depends on the small interface and not on
// the store itself.
class storeLeases : public leaseStore {
 public:
  explicit storeLeases(std::shared_ptr<state::Store> s) : store_(std::move(s)) {}
  void OverrideLease(int index, const state::Lease& lease) override { store_->OverrideLease(index, lease); }
  void OverrideVersions(int index, const base::json::RawMessage& versions) override {
    store_->OverrideVersions(index, versions);
  }
  state::State State() const override { return store_->State(); }

 private:
  std::shared_ptr<state::Store> store_;
};

// Keeps the JSON text next to the API version read from it. A record without an API version is
// refused, so it reaches neither the store nor memory.
base::Result<WorkerVersions> Parse(std::string record) {
  engine::api::types::system::Version v;
  if (base::Error err = base::json::Unmarshal(record, &v)) return base::Wrap(err, "worker versions");
  if (v.APIVersion.empty()) return base::New("worker versions: no API version");
  return WorkerVersions{std::move(record), v.APIVersion};
}

}  // namespace

std::shared_ptr<leaseStore> leasesOf(std::shared_ptr<state::Store> store) {
  return std::make_shared<storeLeases>(std::move(store));
}

state::Lease cachedLease::GetLease() const {
  if (!store || index < 0) return {};
  // The size check and the read use this one copy, so they agree even if another task changes the
  // store meanwhile.
  state::State s = store->State();
  if (static_cast<size_t>(index) >= s.Leases.size()) return {};
  // An empty slot reads as a lease with an empty ID, the same as a slot that was reset.
  return s.Leases[index].value_or(state::Lease{});
}

discovery::Datacenter cachedLease::GetDC() const {
  state::Lease l = GetLease();
  // Without a lease endpoint nothing usable is cached, and that is not worth a log line.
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
  // An incomplete lease clears the slot, so an older lease does not stay behind in its place.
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
  // Writes an empty record over the slot and does not remove it, so the other indexes keep their
  // places.
  store->OverrideLease(index, state::Lease{});
  logs::Logger().Trace("Cleaned up worker lease from cache", "index", index);
}

std::shared_ptr<const WorkerVersions> cachedLease::Versions() const {
  if (!versions) return nullptr;
  // A load that finds nothing or fails still uses up the flag: the store is not read again, and
  // later calls return what saveVersions has put in.
  std::call_once(versions->loaded, [&] {
    std::string stored = GetLease().Versions.bytes;
    if (stored.empty()) return;
    // The state file holds it indented.
    auto compact = base::json::Compact(stored);
    // A failed compaction becomes a failed parse, so one branch below logs both.
    auto parsed = compact ? Parse(std::move(*compact)) : base::Result<WorkerVersions>(compact.error());
    if (!parsed) {
      logs::Logger().Debug("Ignoring invalid worker versions from cache", "index", index, "err", parsed.error());
      return;
    }
    std::lock_guard lk(versions->mu);
    if (!versions->known) versions->known = std::make_shared<const WorkerVersions>(std::move(*parsed));
  });
  // Locked again outside the once block, because a save may replace the record at any time after
  // the load.
  std::lock_guard lk(versions->mu);
  return versions->known;
}

base::Error cachedLease::saveVersions(std::string record) const {
  auto parsed = Parse(std::move(record));
  if (!parsed) return parsed.error();
  // Stored before the memory copy is replaced. The record is copied here because parsed is moved
  // from below.
  if (store) store->OverrideVersions(index, base::json::RawMessage{parsed->record});
  if (!versions) return base::Error();
  // Read first: a load after this save would put the older record back.
  (void)Versions();
  // Taken after Versions has returned, since that call locks mu itself. Readers that hold the old
  // record keep it; the pointer is replaced, not the record.
  std::lock_guard lk(versions->mu);
  versions->known = std::make_shared<const WorkerVersions>(std::move(*parsed));
  return base::Error();
}

// Returns at once and does the work on a task of its own. It makes one try, and the caller learns
// of a failure from the log alone.
void rememberWorkerVersions(const base::Context& ctx, std::shared_ptr<engine::client::Client> engine,
                            cachedLease cache, logs::Slog logger) {
  if (!engine) return;
  base::Go(
      [ctx, engine = std::move(engine), cache = std::move(cache), logger = std::move(logger)] {
        // Derived from ctx, so the call ends at the time limit or when ctx ends, whichever comes
        // first.
        auto [vctx, cancel] = base::WithTimeout(ctx, kVersionsTimeout);
        auto [v, err] = engine->ServerVersion(vctx);
        cancel();
        if (!err) {
          auto record = base::json::Marshal(v);
          // err now stands for whichever step failed: asking, encoding or saving.
          err = record ? cache.saveVersions(std::move(*record)) : record.error();
        }
        // Silent when ctx itself has ended, as at a stop. A timeout ends vctx but not ctx, so it
        // is still reported.
        if (err && !ctx.Err()) logger.Warn("Failed to learn the worker's versions", "err", err);
      },
      "lease-versions");
}

}  // namespace agent::lease::manage
