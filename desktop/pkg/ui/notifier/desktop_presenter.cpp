// The session's notification service (org.freedesktop.Notifications)
// through libnotify.
#include <libnotify/notify.h>

#include <mutex>

#include "base/task.h"
#include "desktop/pkg/ui/notifier/notifier.h"

namespace desktop::ui::notifier {

namespace {

constexpr const char* kAppName = "Quorvane Desktop";
constexpr const char* kOpenAction = "open";

struct ActionData {
  std::string url;
  std::function<base::Error(const std::string&)> open_url;
};

class DesktopPresenter final : public Presenter {
 public:
  explicit DesktopPresenter(std::function<base::Error(const std::string&)> open_url)
      : open_url_(std::move(open_url)) {}

  base::Error Show(const Shown& s) override {
    {
      std::lock_guard lock(init_mu_);
      if (!notify_is_initted() && !notify_init(kAppName)) return base::New("cannot set up libnotify");
    }
    if (!s.action_label.empty() && !ServerHas("actions")) {
      return base::New("the notification service shows no buttons");
    }
    // A service that reads markup in bodies would take a server-sent text's
    // tags (links among them) as its own: the text is escaped for it.
    std::string body = s.body;
    if (ServerHas("body-markup")) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* n =
        notify_notification_new(s.title.c_str(), body.c_str(), s.icon_path.empty() ? nullptr : s.icon_path.c_str());
    if (!s.action_label.empty()) {
      notify_notification_add_action(
          n, kOpenAction, s.action_label.c_str(),
          [](NotifyNotification*, char* action, gpointer data) {
            auto* a = static_cast<ActionData*>(data);
            if (std::string_view(action) != kOpenAction || !a->open_url) return;
            // Off the loop that delivered the signal: a browser may take a while.
            base::Go([url = a->url, open = a->open_url] { (void)open(url); }, "notifier-open-url");
          },
          new ActionData{.url = s.action_url, .open_url = open_url_},
          [](gpointer data) { delete static_cast<ActionData*>(data); });
      // The notification must live until the service says it has closed,
      // or its button would have no one to call.
      g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }), nullptr);
    }
    GError* gerr = nullptr;
    bool ok = notify_notification_show(n, &gerr);
    base::Error err;
    if (!ok) {
      err = base::New(gerr ? gerr->message : "the notification service did not answer");
      if (gerr) g_error_free(gerr);
    }
    // Without a button nothing comes back for it; with one, "closed" drops
    // our reference, unless the service never took it.
    if (s.action_label.empty() || !ok) g_object_unref(n);
    return err;
  }

 private:
  static bool ServerHas(std::string_view cap) {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* l = caps; l != nullptr; l = l->next) found = found || std::string_view(static_cast<char*>(l->data)) == cap;
    g_list_free_full(caps, g_free);
    return found;
  }

  std::function<base::Error(const std::string&)> open_url_;
  static inline std::mutex init_mu_;  // guards libnotify's set-up
};

}  // namespace

std::shared_ptr<Presenter> NewDesktopPresenter(std::function<base::Error(const std::string& url)> open_url) {
  return std::make_shared<DesktopPresenter>(std::move(open_url));
}

}  // namespace desktop::ui::notifier
