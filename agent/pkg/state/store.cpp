/*
 * Keeps the application's state in memory and mirrors it to a private JSON file, with the
 * installation id in a second file beside it. NewStore picks the paths, applies the options, loads
 * and migrates the state, then settles the id. From then on each setter takes mut_ exclusively,
 * changes state_ and writes the whole file, while State() hands out copies under a shared lock. A
 * failed write is logged and not returned, and the change stays in memory. An empty state path
 * means that nothing is persisted.
 */
#include "agent/pkg/state/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"
#include "agent/pkg/state/installation_id.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/version/version.h"
#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/timefmt.h"

namespace agent::state {

// The lookup is a parameter, so the path rule can be used with another cache directory; DefaultDir
// passes the real one. A failed lookup is returned wrapped, and NewStore then goes on without
// default paths.
base::Result<std::string> DefaultDirFrom(const std::function<base::Result<std::string>()>& user_cache_dir) {
  auto cache = user_cache_dir();
  if (!cache) return base::Wrap(cache.error(), "get user cache directory");
  return Join(Join(*cache, "Fenwright"), version::kAppID);
}

base::Result<std::string> DefaultDir() { return DefaultDirFrom(defaults::UserCacheDir); }

// Options run after NewStore has set the default paths, so this replaces them. The folder is
// captured by value because the option outlives this call.
StoreOption WithDir(std::string folder) {
  return [folder = std::move(folder)](Store& s) {
    s.stateFilePath_ = Join(folder, kStateFileName);
    s.iidFilePath_ = Join(folder, kInstallationIDFileName);
  };
}

// Empty paths are the switch for memory-only use: load starts from the default state, write
// succeeds without touching the disk, and initializeInstallationID makes an id that lasts as long
// as the store.
StoreOption WithEphemeralStorage() {
  return [](Store& s) {
    s.stateFilePath_.clear();
    s.iidFilePath_.clear();
  };
}

Store::Store() : logger_(logs::Logger().With("component", "store")) {}

// Does not fail: when no default directory is found, both paths stay empty and the store works in
// memory, unless an option such as WithDir sets them. Options run in the order given, so the last
// one to set a path wins.
std::shared_ptr<Store> NewStore(const std::vector<StoreOption>& opts) {
  std::shared_ptr<Store> s(new Store());
  auto dir = DefaultDir();
  if (dir) {
    s->stateFilePath_ = Join(*dir, kStateFileName);
    s->iidFilePath_ = Join(*dir, kInstallationIDFileName);
  } else {
    logs::Logger().Warn("Failed to get default state directory", "err", dir.error());
  }
  for (const auto& opt : opts) opt(*s);
  // Loading first: a legacy state file may carry the id set up next.
  s->load();
  s->initializeInstallationID();
  return s;
}

// The copy is made under the lock, so a caller can read it at leisure while setters go on; it does
// not follow later changes.
state::State Store::State() const {
  std::shared_lock lock(mut_);
  return state_;
}

// Empty for a memory-only store, which includes one whose first write failed in load.
std::string Store::StateFilePath() const {
  std::shared_lock lock(mut_);
  return stateFilePath_;
}

namespace {

struct legacyInstallation {
  std::string ID;
};
QV_JSON_RECORD(legacyInstallation, QV_FIELD(ID, "id"));

// Keys read a second time from the raw text because State cannot answer for them: it has no
// installation member, and its plain bool cannot tell a missing autostart from false.
struct legacyState {
  std::optional<bool> Autostart;
  std::optional<legacyInstallation> Installation;
};
QV_JSON_RECORD(legacyState, QV_FIELD(Autostart, "autostart"), QV_FIELD(Installation, "installation"));

std::chrono::minutes LocalOffset(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (!localtime_r(&secs, &local)) return std::chrono::minutes(0);
  return std::chrono::minutes(local.tm_gmtoff / 60);
}

// RFC 3339 in whole seconds with the local offset, for log lines.
std::string LogTime(base::Time t) {
  if (t == base::Time{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t, LocalOffset(t));
}

}  // namespace

// Ends with a usable state_ whatever the disk holds. A missing file is a normal first start; one
// that cannot be read or decoded is replaced by the defaults, with a warning. Runs once, from
// NewStore, before other callers have the store.
void Store::load() {
  std::unique_lock lock(mut_);
  if (stateFilePath_.empty()) {
    state_ = DefaultState();
    return;
  }
  auto log = logs::Logger();
  auto data = ReadFile(stateFilePath_);
  if (!data && IsNotExist(data.error())) {
    log.Info("Creating new state file", "location", stateFilePath_);
    state_ = DefaultState();
  } else {
    base::Error err;
    // Decoded into a local first, since DecodeState leaves what it read behind even on failure;
    // state_ takes it over only after success.
    state::State decoded;
    if (!data) {
      err = base::Wrapf(data.error(), "read state from file {}", base::Quote(stateFilePath_));
    } else if (auto derr = DecodeState(*data, &decoded)) {
      err = base::Errorf("decode state file at path {}: {}", base::Quote(stateFilePath_), base::Quote(derr.Message()));
    }
    if (err) {
      log.Warn("Replacing corrupted state file", "err", err, "location", stateFilePath_);
      state_ = DefaultState();
    } else {
      // Has to run before the rewrite below, which writes only the current fields and so drops the
      // legacy installation key from the file.
      applyMigrations(*data, &decoded);
      log.Info("Found existing state file", "location", stateFilePath_);
      state_ = std::move(decoded);
    }
  }
  // Every start rewrites the file in the current form.
  if (auto err = writeStateFile(stateFilePath_, state_)) {
    log.Error("Failed to write state file", "err", err, "location", stateFilePath_);
    log.Warn("Falling back to in-memory state store. State will not be persisted between restarts.");
    // With the path empty, later calls of write return success at once instead of failing on each
    // change. iidFilePath_ is left alone, so the installation id can still come from its file.
    stateFilePath_.clear();
  }
}

// Called by load with mut_ held. For example, a file without autostart decodes to false and is set
// to true here, while an explicit "autostart": false is kept as the user's choice.
void Store::applyMigrations(std::string_view raw, state::State* s) {
  legacyState legacy;
  if (auto err = base::json::Unmarshal(raw, &legacy)) {
    logger_.Error("Failed to check for legacy state fields", "err", err, "location", stateFilePath_);
    return;
  }
  // Files of older versions lack the key: autostart was the rule then.
  if (!legacy.Autostart) s->AutostartEnabled = true;
  // Skipped for a memory-only store, which has nowhere to put the id. A failed write is only
  // logged; initializeInstallationID then goes by what it finds at iidFilePath_.
  if (legacy.Installation && !legacy.Installation->ID.empty() && !iidFilePath_.empty()) {
    if (auto err = writeInstallationID(logger_, iidFilePath_, legacy.Installation->ID)) {
      logger_.Error("Failed to migrate installation ID", "err", err, "from", stateFilePath_, "to", iidFilePath_);
    } else {
      logger_.Debug("Migrated installation ID", "from", stateFilePath_, "to", iidFilePath_);
    }
  }
}

// Runs after load, so an id migrated from the state file is found here like any other. It takes no
// lock, because NewStore has not yet handed out the store.
void Store::initializeInstallationID() {
  if (iidFilePath_.empty()) {
    iid_ = NewInstallationID();
    return;
  }
  auto data = ReadFile(iidFilePath_);
  if (!data && IsNotExist(data.error())) {
    iid_ = assignNewInstallationID(logger_, iidFilePath_);
    return;
  }
  if (!data) {
    logger_.Warn("Failed to read installation ID", "err", data.error(), "path", iidFilePath_);
    // The file exists but cannot be read, so it is left untouched and the new id is held in
    // memory; a later start may still read the old one.
    iid_ = NewInstallationID();
    logger_.Warn("Falling back to temporary installation ID", "err", data.error(), "iid", iid_);
    return;
  }
  iid_ = std::move(*data);
  logger_.Info("Found installation ID", "installation_id", iid_);
}

// Works only on its arguments and takes no lock. The state is encoded before the file is replaced,
// so an encoding error leaves the old file as it was.
base::Error writeStateFile(const std::string& path, const state::State& s) {
  std::string dir = DirName(path);
  if (auto err = MakePrivateDir(dir)) return base::Wrapf(err, "create state directory {}", base::Quote(dir));
  auto text = EncodeState(s);
  if (!text) return base::Wrap(text.error(), "encode state");
  // The file holds the refresh token: private on every write, whatever mode
  // an older version or the user left on the file before.
  if (auto err = base::fs::WriteFileAtomic(path, *text, 0600)) return base::Wrap(err, "replace state file");
  return base::Error();
}

// The caller holds mut_ exclusively, through the disk write as well, so files are written in the
// same order as the changes in memory. Taking the lock here again would deadlock.
base::Error Store::write() {
  if (stateFilePath_.empty()) return base::Error();
  return writeStateFile(stateFilePath_, state_);
}

// The caller holds mut_ and writes afterwards. The organization belongs to the account context, so
// a change of context drops it, while setting the same context again keeps it.
void Store::switchAccountContext(const std::string& context) {
  if (state_.AccountContext == context) return;
  state_.AccountContext = context;
  state_.Organization = state::Organization{};
}

// The stored token is the prefix joined to the refresh token: "qv_qxc_usr_" and "abc" give
// "qv_qxc_usr_abc". When neither token nor profile has changed, the file is not rewritten.
void Store::SaveAuthInfo(const std::string& prefix, const oauth2::Token& token) {
  std::unique_lock lock(mut_);
  std::string cloud_token = prefix + token.RefreshToken;
  token::WithProfile profile = token::GetProfile(token).first;
  if (cloud_token == state_.CloudToken && profile == state_.Profile) return;
  state_.CloudToken = std::move(cloud_token);
  state_.Profile = profile;
  // For these two kinds of sign-in the profile's own organization id sets the context. For others
  // the context stays as it is until SaveAccountContext is called.
  if (profile.AccountType == "service" || profile.AuthType == "custom") switchAccountContext(profile.OrgID);
  if (auto err = write()) {
    logger_.Error("Failed to store auth info", "err", err);
    logger_.Warn("Re-authentication may be required after restart");
    return;
  }
  logger_.Info("Stored auth info", "name", profile.Name, "account_type", profile.AccountType);
}

// Clears what belongs to the sign-in: token, profile, context and organization. Runtime, leases,
// last login and autostart stay, unlike in Purge. When all four are already empty, nothing is
// written.
void Store::DeleteAuthInfo() {
  std::unique_lock lock(mut_);
  if (state_.CloudToken.empty() && state_.Profile == token::WithProfile{} && state_.AccountContext.empty() &&
      state_.Organization == state::Organization{}) {
    return;
  }
  state_.CloudToken.clear();
  state_.Profile = token::WithProfile{};
  state_.AccountContext.clear();
  state_.Organization = state::Organization{};
  if (auto err = write()) {
    logger_.Error("Failed to purge cloud token", "err", err);
    return;
  }
  logger_.Info("Purged cloud token");
}

void Store::SaveRuntime(const RuntimeType& type, const std::string& name) {
  std::unique_lock lock(mut_);
  // The name is dropped for kinds other than local before comparing, so choosing "embedded" again
  // with a different name counts as no change.
  state::Runtime next{type, type == kLocalRuntimeType ? name : std::string()};
  if (next == state_.Runtime) return;
  state_.Runtime = std::move(next);
  if (auto err = write()) {
    logger_.Error("Failed to persist runtime selection", "err", err);
    logger_.Warn("Selected runtime may not be honored after restart", "type", type, "name", name);
    return;
  }
  logger_.Info("Stored chosen runtime", "type", type, "name", name);
}

void Store::SaveLastLogin(base::Time time) {
  std::unique_lock lock(mut_);
  state_.LastLogin = time;
  if (auto err = write()) {
    logger_.Error("Failed to save last login", "err", err, "time", time);
    return;
  }
  logger_.Info("Stored last login", "time", time);
}

// Writes the default state over the file instead of deleting it, which also turns autostart back
// on. The installation id is not touched.
void Store::Purge() {
  std::unique_lock lock(mut_);
  state_ = DefaultState();
  if (auto err = write()) {
    logger_.Error("Failed to purge state", "err", err);
    logger_.Warn("Stale settings may still be present after restart");
    return;
  }
  logger_.Info("Purged state", "path", stateFilePath_);
}

void Store::OverrideLease(int index, const state::Lease& lease) {
  if (index < 0) {
    // No slot has a negative index; a caller's fault must not grow the list.
    logger_.Error("Failed to store lease", "err", base::Errorf("invalid lease index {}", index), "index", index,
                  "id", lease.ID, "datacenter_id", lease.Datacenter.ID, "last_activity", LogTime(lease.LastActivity));
    return;
  }
  std::unique_lock lock(mut_);
  while (state_.Leases.size() < static_cast<size_t>(index) + 1) state_.Leases.emplace_back(state::Lease{});
  // The worker's versions are the slot's, not the lease's: a lease let go
  // leaves them for the idle answers.
  base::json::RawMessage versions = state_.Leases[index] ? state_.Leases[index]->Versions : base::json::RawMessage{};
  // The assignment also overwrites Versions, so the slot's earlier value was saved above and is
  // put back next; lease.Versions is ignored. Growing the list first makes the index valid: with
  // one slot and index 3, three empty leases are added.
  state_.Leases[index] = lease;
  state_.Leases[index]->Versions = std::move(versions);
  if (auto err = write()) {
    logger_.Error("Failed to store lease", "err", err, "index", index, "id", lease.ID, "datacenter_id",
                  lease.Datacenter.ID, "last_activity", LogTime(lease.LastActivity));
    return;
  }
  logger_.Info("Stored lease", "index", index, "id", lease.ID, "datacenter_id", lease.Datacenter.ID,
               "last_activity", LogTime(lease.LastActivity));
}

void Store::OverrideVersions(int index, const base::json::RawMessage& versions) {
  if (index < 0) {
    logger_.Error("Failed to store worker versions", "err", base::Errorf("invalid lease index {}", index), "index",
                  index);
    return;
  }
  std::unique_lock lock(mut_);
  while (state_.Leases.size() < static_cast<size_t>(index) + 1) state_.Leases.emplace_back(state::Lease{});
  // An absent slot gets an empty lease to hold the versions; a present one keeps its id,
  // datacenter and last activity.
  if (!state_.Leases[index]) state_.Leases[index] = state::Lease{};
  state_.Leases[index]->Versions = versions;
  if (auto err = write()) {
    logger_.Error("Failed to store worker versions", "err", err, "index", index);
    return;
  }
  logger_.Debug("Stored worker versions", "index", index);
}

void Store::SaveEndpoint(const std::string& address) {
  std::unique_lock lock(mut_);
  state_.Endpoint = address;
  if (auto err = write()) {
    logger_.Error("Failed to store agent endpoint", "err", err, "addr", address);
    return;
  }
  logger_.Info("Stored agent endpoint", "addr", address);
}

void Store::EnableAutostart(bool on) {
  std::unique_lock lock(mut_);
  state_.AutostartEnabled = on;
  if (auto err = write()) {
    logger_.Error("Failed to store autostart preference", "err", err, "enable", on);
    return;
  }
  logger_.Info("Stored autostart preference", "enable", on);
}

// Writes even when the context is unchanged. Call it before SaveOrganization when both change,
// since a new context clears the stored organization.
void Store::SaveAccountContext(const std::string& context) {
  std::unique_lock lock(mut_);
  switchAccountContext(context);
  if (auto err = write()) {
    logger_.Error("Failed to store account context", "err", err, "account_context", context);
    return;
  }
  logger_.Info("Stored account context", "account_context", context);
}

void Store::SaveOrganization(const state::Organization& organization) {
  std::unique_lock lock(mut_);
  // An equal organization returns early, so repeated refreshes cost no disk write.
  if (organization == state_.Organization) return;
  state_.Organization = organization;
  if (auto err = write()) {
    logger_.Error("Failed to store organization", "err", err, "name", organization.Name);
    return;
  }
  logger_.Info("Stored organization", "id", organization.ID.QXC, "name", organization.Name, "enabled",
               organization.Enabled, "type", organization.Type);
}

}  // namespace agent::state
