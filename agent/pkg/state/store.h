// The state store: the one holder of the persisted State and the
// installation id. It loads "state.json" once when created and rewrites the
// whole file on every change; a change that cannot be written stays in
// memory and is logged, never reported to the caller. Share one store
// between tasks:
//
//   auto store = state::NewStore({state::WithDir(dir)});
//   store->SaveRuntime("local", "default");
//   state::State s = store->State();          // a copy the caller owns
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/oauth2/token.h"
#include "agent/pkg/state/state.h"
#include "base/result.h"

namespace agent::state {

inline constexpr const char* kStateFileName = "state.json";

// The application's folder in the user cache folder:
// <cache>/Fenwright/quorvane.cloud.desktop. Fails with "get user cache
// directory: ..." when the system names no cache folder.
[[nodiscard]] base::Result<std::string> DefaultDir();
// As DefaultDir, with the cache folder given by user_cache_dir.
[[nodiscard]] base::Result<std::string> DefaultDirFrom(
    const std::function<base::Result<std::string>()>& user_cache_dir);

class Store;
using StoreOption = std::function<void(Store&)>;

// The state file and the installation-id file in folder.
StoreOption WithDir(std::string folder);
// Nothing read or written: default state, a fresh installation id.
StoreOption WithEphemeralStorage();

// A ready store: the defaults (DefaultDir), then opts in order, then the
// state is loaded and the installation id set up. Never fails: a folder or
// file that cannot be used is logged and the store works in memory.
std::shared_ptr<Store> NewStore(const std::vector<StoreOption>& opts = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current state.
  state::State State() const;
  const std::string& InstallationID() const { return iid_; }
  // The state file being written, or "" when the store works in memory.
  std::string StateFilePath() const;
  const std::string& InstallationIDFilePath() const { return iidFilePath_; }

  // Writers: each changes the state, rewrites the state file and logs.
  //
  // Stores prefix + the token's refresh token and the token's profile;
  // a service account or a "custom" sign-in switches the account context to
  // the profile's organization.
  void SaveAuthInfo(const std::string& prefix, const oauth2::Token& token);
  // Empties the token, profile, account context and organization.
  void DeleteAuthInfo();
  // The local name is kept only for the "local" runtime type.
  void SaveRuntime(const RuntimeType& type, const std::string& name);
  void SaveLastLogin(base::Time time);
  // Back to the default state.
  void Purge();
  // Entry index becomes lease, the list growing with empty leases as needed;
  // the entry's Versions stay as they were.
  void OverrideLease(int index, const state::Lease& lease);
  // The Versions of entry index, its other fields kept; the list grows as
  // OverrideLease's does.
  void OverrideVersions(int index, const base::json::RawMessage& versions);
  void SaveEndpoint(const std::string& address);
  void EnableAutostart(bool on);
  // A new context empties the organization; the file is rewritten anyway.
  void SaveAccountContext(const std::string& context);
  void SaveOrganization(const state::Organization& organization);

 private:
  friend std::shared_ptr<Store> NewStore(const std::vector<StoreOption>& opts);
  friend StoreOption WithDir(std::string folder);
  friend StoreOption WithEphemeralStorage();
  Store();

  void load();
  void applyMigrations(std::string_view raw, state::State* s);
  void initializeInstallationID();
  // Writes the state when the store has a file; holds mut_ (write).
  [[nodiscard]] base::Error write();
  void switchAccountContext(const std::string& context);

  std::string iidFilePath_;
  std::string stateFilePath_;
  logs::Slog logger_;
  std::string iid_;
  mutable std::shared_mutex mut_;
  state::State state_;
};

// Writes s to path in the state-file form, replacing the old file at once
// (a temporary file in the same folder renamed over it), so that an
// interrupted write never leaves a damaged file.
[[nodiscard]] base::Error writeStateFile(const std::string& path, const state::State& s);

}  // namespace agent::state
