/*
 * Builds the "Services" submenu and keeps it in step with the service configuration directory and
 * the proxy. A task of its own selects over new configurations, proxy updates and the end of the
 * context, and rewrites the rows; clicks run apart from it and share only the mutex-guarded list
 * of services. A click turns its row's place into a name, the proxy resolves that name to a
 * container, and a helper opens a terminal or the logs for it. Two more pieces run beside the
 * menu: a task that starts the proxy on a watcher of its own, and a subscription that gives the
 * proxy the agent's address when a run begins.
 */
#include "desktop/pkg/ui/services_menu.h"

#include <mutex>
#include <typeinfo>
#include <vector>

#include "base/task.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/ui/terminal_helper.h"

namespace desktop::ui {

namespace services = core::services;
using action::UIStatePtr;
using core::keeper::Action;

namespace {

// Resolving lists the containers through the agent; a stuck agent must not
// hold the item for good.
constexpr base::Duration kResolveTimeout = std::chrono::seconds(60);

// The dynamic type of a state, so two states of the same class compare equal whatever they hold.
// Null stands for no state and differs from every type.
const std::type_info* KindOf(const UIStatePtr& s) { return s ? &typeid(*s) : nullptr; }

// The three submenu rows of one service.
struct serviceItem {
  menubar::MenuItem title;
  menubar::MenuItem exec;
  menubar::MenuItem logs;

  void Show() {
    title.Show();
    exec.Show();
    logs.Show();
  }
  void Hide() {
    title.Hide();
    exec.Hide();
    logs.Hide();
  }
};

// The services of the latest configuration, by place; the menu task
// replaces them, click tasks read them.
class Remembered {
 public:
  void Replace(services::Config cfg) {
    std::lock_guard lk(mu_);
    services_ = std::move(cfg);
  }
  // The name of the service at place i, or empty.
  std::string NameAt(size_t i) const {
    // The lock covers the bounds check and the copy together, since the list may shrink between
    // them otherwise. A place past the end gives an empty name, which the click handler treats as
    // unresolved.
    std::lock_guard lk(mu_);
    return i < services_.size() ? services_[i].Name : std::string();
  }

 private:
  mutable std::mutex mu_;  // guards services_
  services::Config services_;
};

// A valid service whose port the proxy could not listen on says so.
std::string RowTitle(const services::Service& svc, const std::vector<services::ServiceStatus>& status) {
  // The error is matched on location and name together, so a service of the same name from another
  // location does not lend this row its suffix. An invalid service keeps its own text and gets no
  // suffix.
  std::string text = svc.String();
  if (!svc.IsValid()) return text;
  for (const auto& st : status) {
    if (st.service.location == svc.location && st.service.Name == svc.Name && st.err) return text + " (not listening)";
  }
  return text;
}

// Owns the rows and runs in a single task, so the rows need no lock. Rows are added and hidden but
// never removed: each one's click handlers are bound to its place for good.
class ServicesMenuTask {
 public:
  ServicesMenuTask(menubar::MenuItem title, menubar::MenuItem none, base::Context ctx, std::string iid,
                   std::shared_ptr<services::Proxy> proxy, std::shared_ptr<core::state::Store> store,
                   ServicesOptions opts)
      : title_(std::move(title)),
        none_(std::move(none)),
        ctx_(std::move(ctx)),
        iid_(std::move(iid)),
        proxy_(std::move(proxy)),
        store_(std::move(store)),
        opts_(std::move(opts)),
        remembered_(std::make_shared<Remembered>()) {}

  void Run(const std::shared_ptr<services::ConfigWatcher>& w) {
    auto errors = w->Errors();
    // Watcher errors are the proxy's to log.
    base::Go([errors] {
      // Ends when the channel closes and Recv returns nothing.
      while (errors.Recv()) {
      }
    }, "services-menu-errors");
    auto configs = w->Configs();
    base::Chan<base::Unit> updates;
    // Without a proxy the channel stays empty and the loop lives on configurations alone.
    if (proxy_) updates = proxy_->Subscribe();
    services::Config cfg;
    for (;;) {
      bool done = false;
      base::Select(base::OnRecv(configs,
                                [&](std::optional<services::Config> c) {
                                  if (!c) {
                                    done = true;
                                    return;
                                  }
                                  cfg = std::move(*c);
                                  Apply(cfg);
                                }),
                   base::OnRecv(updates,
                                [&](std::optional<base::Unit> u) {
                                  if (!u) {
                                    // A closed channel would be ready on every pass and make the
                                    // loop spin; the empty one takes it out of the select while
                                    // configurations still arrive.
                                    updates = {};  // the proxy has ended
                                    return;
                                  }
                                  Retitle(cfg);
                                }),
                   base::OnDone(ctx_, [&] { done = true; }));
      if (done) break;
    }
    // Reached both when the context ends and when the configurations run out.
    w->Close();
  }

 private:
  // Fits the rows to the configuration. Going from three services to one keeps all three rows: row
  // 0 is retitled and shown, rows 1 and 2 are hidden. A later growth back to three reuses them and
  // adds none.
  void Apply(const services::Config& cfg) {
    const size_t n = cfg.size();
    if (n > 0) {
      none_.Hide();
    } else {
      none_.Show();
    }
    while (rows_.size() < n) AddRow(rows_.size());
    // Comes before the rows are shown, so a click on a newly shown row already finds its service.
    remembered_->Replace(cfg);
    Retitle(cfg);
    for (size_t i = 0; i < n; i++) rows_[i].Show();
    for (size_t i = n; i < rows_.size(); i++) {
      rows_[i].Hide();
      rows_[i].title.SetTitle("");
    }
  }

  void Retitle(const services::Config& cfg) {
    const auto status = proxy_ ? proxy_->Status() : std::vector<services::ServiceStatus>{};
    // Titles are all built from one status reading. Before the first configuration both lists are
    // empty, and a proxy update changes nothing.
    for (size_t i = 0; i < cfg.size() && i < rows_.size(); i++) rows_[i].title.SetTitle(RowTitle(cfg[i], status));
  }

  void AddRow(size_t place) {
    serviceItem row;
    row.title = title_.AddSubMenuItem("");
    row.title.Disable();
    row.exec = title_.AddSubMenuItem("    Open terminal");
    create(ctx_, row.exec, Click(place, "container"), "service-open-terminal", iid_);
    row.logs = title_.AddSubMenuItem("    Tail logs");
    create(ctx_, row.logs, Click(place, "container-logs"), "service-tail-logs", iid_);
    rows_.push_back(row);
  }

  // The handler captures shared pointers and copies, not this task, so it stays valid after the
  // task has ended. Only the place is fixed; the name is looked up at the click, so the row acts
  // on whichever service holds that place by then.
  std::function<void(menubar::MenuItem)> Click(size_t place, std::string kind) {
    return [place, kind = std::move(kind), remembered = remembered_, proxy = proxy_, store = store_,
            opts = opts_](menubar::MenuItem) {
      const std::string name = remembered->NameAt(place);
      auto log = opts.logger.With("service", name);
      if (name.empty() || !proxy) {
        log.Warn("Failed to resolve service");
        return;
      }
      // Derived from the background context, so the end of the menu's context does not cut off a
      // click under way; only the timeout does.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kResolveTimeout);
      auto [c, found] = proxy->Resolve(ctx, name);
      cancel();
      if (!found) {
        log.Warn("Failed to resolve service");
        return;
      }
      if (opts.helper) {
        opts.helper(store, c.ID, kind, log);
      } else {
        onHelper(store, c.ID, kind, log);
      }
    };
  }

  menubar::MenuItem title_;
  menubar::MenuItem none_;
  base::Context ctx_;
  std::string iid_;
  std::shared_ptr<services::Proxy> proxy_;
  std::shared_ptr<core::state::Store> store_;
  ServicesOptions opts_;
  std::shared_ptr<Remembered> remembered_;
  std::vector<serviceItem> rows_;  // this task's only
};

}  // namespace

// Each step wraps its error with its own words, so the log tells a bad directory from a failed
// watcher.
base::Result<std::shared_ptr<services::ConfigWatcher>> proxyConfigWatcher(const std::string& dir) {
  auto d = services::NewConfigDirectory(dir);
  if (!d) return base::Wrap(d.error(), "initializing config dir");
  auto w = services::NewDirectoryWatcher(*d);
  if (!w) return base::Wrap(w.error(), "initializing dir watcher");
  return *w;
}

void VelkorServiceProxyConfig(menubar::MenuItem title, const base::Context& ctx, const std::string& dir,
                              std::shared_ptr<core::state::Store> store, const ServicesOptions& opts) {
  auto item = title.AddSubMenuItem("Open config location...");
  create(
      ctx, item,
      [dir, logger = opts.logger, opener = opts.opener ? opts.opener : autostart::SystemOpener()](menubar::MenuItem) {
        autostart::OpenDir(dir, logger, *opener);
      },
      "open-config-dir", store->InstallationID());
}

void configuredServices(menubar::MenuItem title, const base::Context& ctx, const std::string& dir,
                        std::shared_ptr<services::Proxy> proxy, std::shared_ptr<core::state::Store> store,
                        const ServicesOptions& opts) {
  // A watcher given in the options replaces the real one for the menu only; the proxy task makes
  // its own.
  auto w = opts.watcher ? opts.watcher(dir) : proxyConfigWatcher(dir);
  if (!w) {
    // The services-proxy task meets the same failure and logs it.
    title.AddSubMenuItem("UNEXPECTED ERROR").Disable();
    title.AddSubMenuItem("Please see logs for more info").Disable();
    return;
  }
  auto none = title.AddSubMenuItem("No services currently configured");
  none.Disable();
  // The lambda holds the task object, which therefore lives until Run returns.
  auto task = std::make_shared<ServicesMenuTask>(title, none, ctx, store->InstallationID(), std::move(proxy), store, opts);
  base::Go([task, w = *w] { task->Run(w); }, "services-menu");
}

UISubscription Services(menubar::Menu bar, const base::Context& ctx, const std::string& dir,
                        std::shared_ptr<services::Proxy> proxy, std::shared_ptr<core::state::Store> store,
                        const ServicesOptions& opts) {
  auto title = bar.AddMenuItem("Services");
  VelkorServiceProxyConfig(title, ctx, dir, store, opts);
  title.AddSubMenuItem("---").Disable();
  configuredServices(title, ctx, dir, std::move(proxy), store, opts);
  return [title](const Action&, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    const auto* was = KindOf(prev);
    const auto* now = KindOf(next);
    // Acts only on a change of state class: one running state following another leaves the item
    // alone. The first state, with no previous one, passes.
    if (was == now || (was && now && *was == *now)) return;
    if (dynamic_cast<const action::RunningState*>(next.get())) {
      title.Enable();
      title.Show();
    } else {
      // Disabled but not hidden, so an item shown by an earlier run stays in the menu.
      title.Disable();
    }
  };
}

// The returned channel carries no values; it closes once the proxy's Start has returned or the
// watcher could not be made, so a waiter is released either way.
base::Chan<base::Unit> StartServicesProxy(const base::Context& ctx, std::shared_ptr<services::Proxy> proxy,
                                          const std::string& dir, core::logs::Slog logger) {
  auto done = base::MakeChan<base::Unit>();
  base::Go(
      [ctx, proxy = std::move(proxy), dir, logger, done] {
        auto w = proxyConfigWatcher(dir);
        if (!w) {
          logger.Warn("Failed to get service proxy config", "err", w.error(), "dir", dir);
        } else if (auto err = proxy->Start(ctx, *w)) {
          logger.Info("Service proxy stopped", "err", err);
        }
        done.Close().Ignore();
      },
      "services-proxy");
  return done;
}

UISubscription PointProxy(std::shared_ptr<services::Proxy> proxy, core::logs::Slog logger) {
  return [proxy, logger](const Action&, const UIStatePtr& prev, const UIStatePtr& next) {
    // Only entry into the running state counts. A restart passes through another state first, so
    // the new agent's address is picked up then. A null previous state fails the cast and goes on.
    if (dynamic_cast<const action::RunningState*>(prev.get())) return;
    const auto* r = dynamic_cast<const action::RunningState*>(next.get());
    if (!r || !r->Agent || !proxy) return;
    logger.Trace("Pointing proxy to agent", "address", r->Agent->Addr);
    proxy->PointTo(r->Agent->Addr);
  };
}

}  // namespace desktop::ui
