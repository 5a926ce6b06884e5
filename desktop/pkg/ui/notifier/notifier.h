// The notifier: one queue for every notification of the process, drained by
// one task that drops a repeat shown less than its minimum interval ago and
// hands the rest to the desktop's notification service. Showing happens on
// a task of its own, so a sender waits only until the notifier has taken
// its notification, never while one is being shown.
//
//   notifier::Init();                                      // once, before any Submit
//   base::Go([ctx] { notifier::Dispatch(ctx); });          // for the shell's life
//   notifier::Submit(ctx, "Ready to run tests!", "Internal checks finished", {}, {}).Ignore();
//
// Any number of tasks may Submit at once; Dispatch runs on one task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "desktop/pkg/ui/notifier/notification.h"

namespace desktop::ui::notifier {

// What one showing asks of the desktop.
struct Shown {
  std::string title;
  std::string body;
  std::string icon_path;  // empty: no icon
  // A button with this label that opens action_url; empty: no button.
  std::string action_label;
  std::string action_url;

  friend bool operator==(const Shown&, const Shown&) = default;
};

// The desktop's notification facility. Show is called from the notifier's
// show task only, one notification at a time.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Shows the notification; fails when it cannot (no service answers, or a
  // button was asked of a service that shows none).
  [[nodiscard]] virtual base::Error Show(const Shown& shown) = 0;
};

// The session's notification service through libnotify. Its buttons open
// their address with open_url, on a task of their own.
std::shared_ptr<Presenter> NewDesktopPresenter(std::function<base::Error(const std::string& url)> open_url);

// Opens url in the user's browser with xdg-open (no shell in between).
[[nodiscard]] base::Error OpenURL(const std::string& url);

// Whether a call to action may open url: https, or http to a loopback host.
bool IsOpenableURL(const std::string& url);

struct Options {
  // Where "now" comes from for the repeat test.
  base::Clock* clock = &base::RealClock();
  // Null: NewDesktopPresenter(OpenURL).
  std::shared_ptr<Presenter> presenter;
  // The icon file passed with each notification; empty: none.
  std::string icon_path;
  // Default: the process-wide logger.
  ::agent::logs::Slog log;
  // Notifications taken but not yet shown; beyond it a new one is dropped
  // (and logged) rather than hold up its sender.
  size_t backlog = 64;
};
using Option = std::function<void(Options&)>;
Option WithClock(base::Clock* clock);
Option WithPresenter(std::shared_ptr<Presenter> presenter);
Option WithIconPath(std::string path);
Option WithLogger(::agent::logs::Slog log);

class Notifier {
 public:
  static std::shared_ptr<Notifier> New(std::initializer_list<Option> opts = {});

  // Puts one notification on the queue and returns once the notifier's task
  // has taken it. Fails when ctx ends first or when Dispatch has ended.
  [[nodiscard]] base::Error Submit(const base::Context& ctx, Notification n);

  // The notifier's loop, until ctx ends. Call once.
  void Dispatch(const base::Context& ctx);

 private:
  explicit Notifier(Options opts) : opts_(std::move(opts)) {}
  void dispatch(const Notification& n, const base::Chan<Notification>& to_show);
  void show(const Notification& n);
  void showDefault(const Notification& n);

  Options opts_;
  base::Chan<Notification> queue_ = base::MakeChan<Notification>();
  base::Chan<base::Unit> ended_ = base::MakeChan<base::Unit>();
  // Dispatch's task only.
  std::map<std::string, base::Time> last_shown_;
};

// The process-wide notifier. Init prepares the icon file (a failure is
// logged and costs only the icon) and creates the notifier; Submit and
// Dispatch use it and fail or return at once before Init.
void Init(std::initializer_list<Option> opts = {});
[[nodiscard]] base::Error Submit(const base::Context& ctx, const std::string& title, const std::string& message,
                                 const CTA& cta, Between min_between);
void Dispatch(const base::Context& ctx);

}  // namespace desktop::ui::notifier
