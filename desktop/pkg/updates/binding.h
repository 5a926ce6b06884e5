// The update framework's binding. The framework that installs updates has
// no Linux counterpart: the Linux binding opens the download page in the
// browser instead, through the desktop's opener.
//
//   auto b = updates::NewDownloadPageBinding(web_url + "/download", log);
//   updates::SetBinding(b);             // once, at start-up
//   updates::CurrentBinding()->CheckForUpdates();
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "desktop/pkg/autostart/opener.h"

namespace desktop::updates {

// Any task may call any member at once.
class Binding {
 public:
  virtual ~Binding() = default;
  // A user-initiated check with the framework's own user interface.
  virtual void CheckForUpdates() = 0;
  // The custom feed (appcast) URL the framework is to use from now on.
  virtual void SetFeedURL(std::string url) = 0;
  // The custom feed URL; empty for none (the framework keeps its own).
  virtual std::string FeedURL() const = 0;
};

// Opens page with opener at each check; a failure to start the opener is
// logged at error as "Failed to open the download page" with `err`.
std::shared_ptr<Binding> NewDownloadPageBinding(std::string page, agent::logs::Slog log,
                                                std::shared_ptr<autostart::Opener> opener = autostart::SystemOpener());

// The process's binding; until SetBinding runs, one that does nothing but
// keep the feed URL.
std::shared_ptr<Binding> CurrentBinding();
void SetBinding(std::shared_ptr<Binding> binding);

}  // namespace desktop::updates
