// The desktop's side of the Velkor CLI contexts: the context "qxd" that
// points the CLI at the running agent (with the clean-up of contexts of the
// older "qxc<digits>" naming), and the local engines the user has, read from
// the remaining contexts.
//
//   velkorclient::CreateQXDContext(agentAddress);     // each entry into running
//   for (const auto& rt : velkorclient::LocalRuntimes()) offer(rt.Name, rt.Host);
//
// Nothing is kept in memory: every call opens the store and the CLI
// configuration afresh, so any task may call any function at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/broker/states.h"
#include "agent/pkg/logs/logger.h"
#include "base/errors.h"
#include "engine/cli/context/store/store.h"

namespace desktop::velkorclient {

using LocalRuntime = agent::broker::LocalRuntime;

inline constexpr const char* kQXDContext = "qxd";
inline constexpr const char* kQXDDescription = "Quorvane Desktop";
inline constexpr const char* kFallbackName = "default";
inline constexpr const char* kFallbackHost = "unix:///var/run/velkor.sock";

// Writes "qxd" with the agent's address, makes it current in place of a
// legacy current context (or clears the current context when "qxd" could
// not be written), and removes the legacy contexts. Every failure is logged,
// none stops the others.
void CreateQXDContext(const std::string& address);

// The local engines from the CLI's contexts, in the store's order, never
// empty: an unreadable store or no usable context gives the "default" engine.
std::vector<LocalRuntime> LocalRuntimes();

// The steps, for tests and callers that hold a store already.

// Whether the whole name is "qxc" followed only by decimal digits.
bool isLegacyContext(std::string_view name);
// Removes every legacy context of the store; a failure to list removes
// nothing, a failure to remove one is logged and the others go on.
void removeLegacyContexts(const engine::cli::context::store::ContextStore& store, const agent::logs::Slog& log);
// When the CLI's current context is legacy, makes name current and saves the
// configuration. Fails with "load current context: <cause>" or "save velkor
// config file: <cause>".
[[nodiscard]] base::Error changeCurrentContextIfLegacy(const std::string& name, const agent::logs::Slog& log);
// Contexts with a "velkor" endpoint whose host parses as a URL, but neither
// "qxd" nor legacy ones, as runtimes; the one named current is marked.
std::vector<LocalRuntime> asRuntimes(const std::vector<engine::cli::context::store::Metadata>& contexts,
                                     const std::string& current);
// The one runtime "default" at unix:///var/run/velkor.sock, not current.
std::vector<LocalRuntime> fallbackRuntimes();

}  // namespace desktop::velkorclient
