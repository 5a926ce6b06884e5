#include "desktop/pkg/ui/cloud_menu.h"

namespace desktop::ui {

UISubscription ConnectionInfo(menubar::MenuItem, std::string) { return nullptr; }
UISubscription Turbo(menubar::MenuItem, std::shared_ptr<UIKeeper>, std::shared_ptr<core::config::Config>,
                     std::shared_ptr<core::state::Store>) {
  return nullptr;
}
UISubscription ConnectToWorker(menubar::MenuItem, std::shared_ptr<core::state::Store>) { return nullptr; }
UISubscription SelfDiagnosis(menubar::MenuItem, std::shared_ptr<core::config::Config>,
                             std::shared_ptr<core::state::Store>, core::logs::Slog) {
  return nullptr;
}

}  // namespace desktop::ui
