#include "desktop/pkg/ui/terminal_helper.h"

#include <fmt/format.h>

#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/terminal/webterminal.h"

namespace desktop::ui {

void onHelper(std::shared_ptr<::agent::state::Store> store, const std::string& id, const std::string& kind,
              ::agent::logs::Slog logger) {
  auto log = logger.With("action", kind, "container_id", id);
  const std::string endpoint = store->State().Endpoint;
  auto t = terminal::StartWebTerminal(base::Background(), endpoint, terminal::WithContainerTerminalURL(kind, id),
                                      fmt::format("Quorvane Desktop Terminal for {} ({{{{ .hostname }}}})", id), log);
  if (!t) {
    log.Warn("Failed to open terminal", "err", t.error());
    return;
  }
  // The address is a capability: it stays out of the log, and the browser
  // gets the launch page, not the address, on its command line.
  log.Info("Opening web terminal...");
  if (auto err = autostart::SystemOpener()->Open(t->page)) log.Warn("Failed to open terminal in browser", "err", err);
}

}  // namespace desktop::ui
