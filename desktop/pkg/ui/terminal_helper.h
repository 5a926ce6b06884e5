// Opening a web terminal on one container in the browser, shared by the
// containers and services sections.
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/state/store.h"

namespace desktop::ui {

// kind is "container" (a shell) or "container-logs".
void onHelper(std::shared_ptr<::agent::state::Store> store, const std::string& id, const std::string& kind,
              ::agent::logs::Slog logger);

}  // namespace desktop::ui
