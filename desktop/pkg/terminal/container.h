// The container back ends of the web terminal (see webterminal.h). Any task
// may call these at once; each back end follows the Backend rules of
// agent/pkg/terminal/server.h.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "desktop/pkg/terminal/webterminal.h"
#include "engine/client/client.h"

namespace desktop::terminal {

// A shell ("sh" with a terminal) in the container, after the welcome banner.
[[nodiscard]] base::Result<std::unique_ptr<Backend>> newContainerExecTerminal(
    const std::shared_ptr<engine::client::Client>& c, const std::string& containerID, const agent::logs::Slog& log);

// The container's whole log, then new lines, after a header line; output
// of a container without a terminal has "\r\n" line ends.
[[nodiscard]] base::Result<std::unique_ptr<Backend>> newContainerLogsTerminal(
    const std::shared_ptr<engine::client::Client>& c, const std::string& id, const agent::logs::Slog& log);

}  // namespace desktop::terminal
