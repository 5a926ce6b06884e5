// The persisted state record: what the application remembers between runs
// (the stored cloud token and its profile, the account context and
// organization, the chosen runtime, the autostart preference, the cached
// lease of each connection slot, the agent's endpoint). A State is a plain
// value: the store hands out copies, and the queries below read a copy.
// Thread-safety: any task may read a State; one task changes its own copy.
//
//   state::State s = store->State();
//   if (s.IsSignedIn()) ...
//   state::Lease cached = s.Lease(slot);   // empty when the slot has none
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/organization/organization.h"
#include "agent/pkg/token/profile.h"
#include "base/clock.h"
#include "base/json/raw_message.h"
#include "base/json/record.h"
#include "base/result.h"

namespace agent::state {

// A runtime kind as the broker names it ("qxc", "local", "embedded"). The
// record keeps the text; it needs nothing else of the broker.
using RuntimeType = std::string;
// The kind whose CLI context name is kept.
inline constexpr std::string_view kLocalRuntimeType = "local";
using organization::Organization;

// The zone a cached lease came from.
struct UsedDatacenter {
  std::string ID;
  std::string LeaseEndpoint;
  std::string Capability;
  friend bool operator==(const UsedDatacenter&, const UsedDatacenter&) = default;
};
QV_JSON_RECORD(UsedDatacenter, QV_FIELD(ID), QV_FIELD(LeaseEndpoint), QV_FIELD(Capability));

// The cached lease of one connection slot. An empty Lease (all fields
// empty, LastActivity the zero Time) means the slot has no cached lease.
struct Lease {
  std::string ID;
  UsedDatacenter Datacenter;
  base::Time LastActivity{};
  // The engine's version record (GET /version) of the last worker the slot
  // held, as the engine gave it; empty while none is known. It outlives the
  // lease itself: Store::OverrideLease keeps it, OverrideVersions writes it.
  base::json::RawMessage Versions;
  friend bool operator==(const Lease&, const Lease&) = default;
};

struct Runtime {
  RuntimeType Type;
  std::string LocalName;  // the CLI context of a local runtime
  friend bool operator==(const Runtime&, const Runtime&) = default;
};
QV_JSON_RECORD(Runtime, QV_FIELD(Type, "type", OmitEmpty), QV_FIELD(LocalName, "local_name", OmitEmpty));

struct State {
  // Indexed by connection slot; an entry may be absent.
  std::vector<std::optional<state::Lease>> Leases;
  std::string Endpoint;
  std::string CloudToken;  // the sign-in kind's prefix followed by the refresh token
  state::Runtime Runtime;
  state::Organization Organization;
  std::optional<base::Time> LastLogin;
  bool AutostartEnabled = false;
  std::string AccountContext;  // the organization id cloud requests are made for
  token::WithProfile Profile;

  // The cached lease of the slot, or an empty Lease.
  state::Lease Lease(int index) const;
  // The chosen runtime, and whether one was chosen (its type is not empty).
  std::pair<state::Runtime, bool> SelectedRuntime() const;
  bool IsSignedIn() const { return !CloudToken.empty(); }
  // Signed in through the Velkor desktop product's account.
  bool IsVelkorDesktopAuth() const { return Profile.AuthType == "custom"; }
  bool IsServiceAccountAuth() const { return Profile.AccountType == "service"; }
  bool HasOrganization() const { return !(Organization == state::Organization{}); }
  bool IsQXCDisabled() const { return HasOrganization() && !Organization.Enabled; }

  friend bool operator==(const State&, const State&) = default;
};

// Every field empty but AutostartEnabled, which is on.
State DefaultState();

// The file form of a state: indented JSON (two blanks), <, > and & escaped,
// one line feed at the end. Times are RFC 3339 with the fraction and the
// local zone offset; the zero Time is "0001-01-01T00:00:00Z".
[[nodiscard]] base::Result<std::string> EncodeState(const State& s);
// Reads a state file's content into *s; returns the decoder's error for
// text that is no State (what was read stays in *s).
[[nodiscard]] base::Error DecodeState(std::string_view data, State* s);

}  // namespace agent::state
