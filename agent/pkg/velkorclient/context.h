// The agent's side of the Velkor CLI contexts: writing and removing one
// context in the CLI's own context store (config::ContextStoreDir()), so
// that the CLI and every tool reading its contexts can reach the agent.
//
//   if (auto err = velkorclient::CreateContext("qxd", "Quorvane Desktop", "tcp://127.0.0.1:2375")) ...
//   velkorclient::RemoveContext("qxd").Ignore();
//
// Each call opens the store afresh and keeps nothing, so any task may call
// them at once; the store replaces whole files, so the last writer wins.
#pragma once

#include <string>

#include "base/errors.h"

namespace agent::velkorclient {

// Creates or replaces the context name with its description and a "velkor"
// endpoint at host (TLS checks on). The name is not held to the CLI's naming
// rules. Logs the outcome; fails with the store's error.
[[nodiscard]] base::Error CreateContext(const std::string& name, const std::string& description,
                                        const std::string& host);

// Removes the context and its TLS folder; one that does not exist is no
// failure. The CLI's current context is left as it is. Logs the outcome;
// fails with the store's error.
[[nodiscard]] base::Error RemoveContext(const std::string& name);

}  // namespace agent::velkorclient
