#include "desktop/pkg/ui/terminal_helper.h"

namespace desktop::ui {

void onHelper(std::shared_ptr<::agent::state::Store>, const std::string&, const std::string& kind,
              ::agent::logs::Slog logger) {
  logger.Warn("Web terminal not available", "kind", kind);
}

}  // namespace desktop::ui
