/*
 * Carries notifications from many senders to the desktop through two tasks. A sender hands one to
 * the queue, the dispatch loop takes it and applies the repeat test, and what passes goes through
 * a bounded channel to a second task, which presents one at a time and retries as plain text on
 * failure. The record of past showings belongs to the loop alone and so needs no lock. The
 * process-wide instance sits behind a mutex, held just long enough to copy or replace the pointer.
 */
#include "desktop/pkg/ui/notifier/notifier.h"

#include <arpa/inet.h>

#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "base/exec.h"
#include "base/task.h"
#include "base/url/url.h"
#include "desktop/pkg/ui/notifier/icon.h"

namespace desktop::ui::notifier {

Option WithClock(base::Clock* clock) {
  return [clock](Options& o) { o.clock = clock; };
}
Option WithPresenter(std::shared_ptr<Presenter> presenter) {
  return [presenter](Options& o) { o.presenter = presenter; };
}
Option WithIconPath(std::string path) {
  return [path](Options& o) { o.icon_path = path; };
}
Option WithLogger(agent::logs::Slog log) {
  return [log](Options& o) { o.log = log; };
}

bool IsOpenableURL(const std::string& url) {
  auto u = base::url::Parse(url);
  if (!u.ok() || u->host.empty() || u->user.has_value()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  std::string host = u->Hostname();
  if (host == "localhost" || host == "::1") return true;
  // Only an address literal in 127.0.0.0/8: "127.0.0.1.example.com" is a name.
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

base::Error OpenURL(const std::string& url) {
  // The address is one argument of xdg-open and never meets a shell.
  base::exec::Cmd cmd{.Path = "xdg-open", .Args = {url}, .TimeLimit = std::chrono::seconds(30)};
  return cmd.Output(base::Background()).second;
}

std::shared_ptr<Notifier> Notifier::New(std::initializer_list<Option> opts) {
  Options o;
  // Later options win over earlier ones. The defaults follow afterwards, because the presenter's
  // callback copies the logger and needs the final one.
  for (const auto& opt : opts) opt(o);
  if (!o.log.handler()) o.log = agent::logs::Logger();
  if (!o.presenter) {
    o.presenter = NewDesktopPresenter([log = o.log](const std::string& url) {
      auto err = OpenURL(url);
      // The address itself stays out of the log: it may carry a token.
      if (err) log.Warn("Failed to open browser", "err", err);
      return err;
    });
  }
  // At least one place, so a notification can wait while another is being shown.
  if (o.backlog == 0) o.backlog = 1;
  return std::shared_ptr<Notifier>(new Notifier(std::move(o)));
}

base::Error Notifier::Submit(const base::Context& ctx, Notification n) {
  base::Error err;
  // The first case to become ready ends the wait, and err stays empty if that is the send. Closing
  // ended_ releases the senders waiting now and those that come later; without it, a sender whose
  // context has no end would hang once the loop is gone.
  base::Select(base::OnSend(queue_, std::move(n)),
               base::OnRecv(ended_, [&] { err = base::New("the notifier has ended"); }),
               base::OnDone(ctx, [&] { err = base::Wrap(ctx.Err(), "submit notification"); }));
  return err;
}

void Notifier::Dispatch(const base::Context& ctx) {
  // Showing waits on the desktop's service; it happens on a task of its own
  // so that this loop keeps taking notifications meanwhile.
  auto to_show = base::MakeChan<Notification>(opts_.backlog);
  base::Task shower = base::Go(
      [this, to_show] {
        while (auto n = to_show.Recv()) show(*n);
      },
      "notifier-show");
  for (bool done = false; !done;) {
    base::Select(base::OnRecv(queue_, [&](Notification n) { dispatch(n, to_show); }),
                 base::OnDone(ctx, [&] { done = true; }));
  }
  (void)ended_.Close();
  (void)to_show.Close();
  // The show task uses this object, so Dispatch must not return before it. The close above ends
  // its receive loop; without that, this wait would not finish.
  shower.Wait();
}

void Notifier::dispatch(const Notification& n, const base::Chan<Notification>& to_show) {
  std::string key = n.hash();
  base::Time now = opts_.clock->Now();
  auto it = last_shown_.find(key);
  // The new notification's own interval decides, and its end still counts as a repeat: shown at
  // 10:00 with one hour, it is dropped at 11:00 and passes a nanosecond later. With a zero
  // interval, only an equal clock reading is a repeat.
  if (it != last_shown_.end() && !(it->second + n.MinBetween.value < now)) return;  // a repeat: not logged
  // A blocking send would stall the loop, and with it the senders, whenever the desktop is slow.
  if (!to_show.TrySend(n)) {
    opts_.log.Warn("Cannot show notification, too many waiting", "title", n.Title, "message", n.Message);
    return;
  }
  // Recorded only once a place was found, so a notification dropped for lack of room does not
  // suppress the next try. The time is that of queuing, and a showing that fails later still
  // counts.
  last_shown_[key] = now;
}

void Notifier::show(const Notification& n) {
  Shown s{.title = n.Title, .body = n.Message, .icon_path = opts_.icon_path};
  if (!n.Cta.Url.empty()) {
    // A button needs both a label and an address that may be opened; with an empty label even an
    // https address goes into the body.
    if (!n.Cta.Label.empty() && IsOpenableURL(n.Cta.Url)) {
      s.action_label = n.Cta.Label;
      s.action_url = n.Cta.Url;
    } else {
      // An address we will not open is still shown, as text.
      s.body = n.Message + " " + n.Cta.Url;
    }
  }
  if (auto err = opts_.presenter->Show(s)) {
    opts_.log.Warn("Cannot show notification", "err", err, "title", n.Title, "message", n.Message);
    showDefault(n);
  }
}

void Notifier::showDefault(const Notification& n) {
  std::string text = n.Cta.Url.empty() ? n.Message : n.Message + " " + n.Cta.Url;
  Shown s{.title = n.Title, .body = text, .icon_path = opts_.icon_path};
  if (auto err = opts_.presenter->Show(s)) {
    opts_.log.Info("Cannot show notification", "title", n.Title, "message", text, "err", err);
  }
}

// The process-wide notifier.

namespace {
std::mutex global_mu;  // guards global
std::shared_ptr<Notifier> global;

std::shared_ptr<Notifier> Global() {
  std::lock_guard lock(global_mu);
  // The copy keeps the notifier alive for the caller after the lock is released, even if Init
  // replaces it meanwhile.
  return global;
}
}  // namespace

void Init(std::initializer_list<Option> opts) {
  std::vector<Option> all;
  auto path = ExtractNotificationIcon();
  if (!path.ok()) {
    agent::logs::Logger().Debug("Cannot prepare the notification icon", "err", path.error());
  } else {
    all.push_back(WithIconPath(*path));
  }
  Options o;
  // The icon goes first, so a caller's own WithIconPath overrides it.
  for (const auto& opt : all) opt(o);
  for (const auto& opt : opts) opt(o);
  // An initializer list cannot be built from a vector, so the collected options are passed as one
  // that overwrites the defaults.
  auto n = Notifier::New({[o](Options& into) { into = o; }});
  std::lock_guard lock(global_mu);
  global = std::move(n);
}

base::Error Submit(const base::Context& ctx, const std::string& title, const std::string& message, const CTA& cta,
                   Between min_between) {
  auto n = Global();
  if (!n) return base::New("notifications are not set up");
  return n->Submit(ctx, Notification{.Title = title, .Message = message, .Cta = cta, .MinBetween = min_between});
}

void Dispatch(const base::Context& ctx) {
  if (auto n = Global()) n->Dispatch(ctx);
}

}  // namespace desktop::ui::notifier
