#include "desktop/pkg/menubar/loop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/task.h"
#include "desktop/pkg/menubar/gtk_tray.h"

namespace desktop::menubar {

namespace {

struct LoopState {
  std::mutex mu;  // guards every member
  bool running = false;
  bool quit_requested = false;
  GMainLoop* loop = nullptr;  // while a loop runs
};

LoopState& State() {
  static LoopState* s = new LoopState();
  return *s;
}

gboolean QuitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Quits loop from its own thread: a quit sent before g_main_loop_run had
// started would otherwise be lost.
void ScheduleQuit(GMainLoop* loop) {
  g_idle_add_full(G_PRIORITY_DEFAULT, QuitLoop, g_main_loop_ref(loop),
                  [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
}

void StartReady(std::function<void()> ready) {
  if (ready) base::Go(std::move(ready), "menubar-ready");
}

// Without a tray the loop still runs GLib's default loop: the session-bus
// clients of the shell (notifications) deliver their signals there.
void RunWithoutTray(Hooks& hooks, const base::Error& why) {
  if (hooks.no_tray) hooks.no_tray(why);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(State().mu);
    State().loop = loop;
    if (State().quit_requested) ScheduleQuit(loop);
  }
  StartReady(std::move(hooks.ready));
  g_main_loop_run(loop);
  {
    std::lock_guard lock(State().mu);
    State().loop = nullptr;
  }
  g_main_loop_unref(loop);
}

void RunWithTray(const Menu& menu, Hooks& hooks) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto tray = gtk::Tray::New(menu);
  gtk::SetCurrentTray(tray);
  // The ready hook starts once the loop has taken its first turn, also
  // when a quit came first (its turn comes before the quit's).
  // Kept here, not freed by the source: whether it ran is read after the
  // loop, when a source that ran is gone.
  struct Ready {
    std::function<void()> fn;
    std::atomic<bool> started = false;
  };
  auto ready = std::make_unique<Ready>();
  ready->fn = std::move(hooks.ready);
  guint ready_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        r->started = true;
        StartReady(std::move(r->fn));
        return G_SOURCE_REMOVE;
      },
      ready.get(), nullptr);
  {
    std::lock_guard lock(State().mu);
    State().loop = loop;
    if (State().quit_requested) ScheduleQuit(loop);
  }
  g_main_loop_run(loop);
  if (!ready->started) g_source_remove(ready_source);
  {
    std::lock_guard lock(State().mu);
    State().loop = nullptr;
  }
  gtk::SetCurrentTray(nullptr);
  tray->Close();
  g_main_loop_unref(loop);
}

}  // namespace

base::Error Run(const Menu& menu, Hooks hooks) {
  if (::gettid() != ::getpid()) return base::New("the menu-bar loop must run on the main thread");
  {
    std::lock_guard lock(State().mu);
    if (State().running) return base::New("a menu-bar loop runs already");
    State().running = true;
  }
  if (auto err = gtk::Init()) {
    RunWithoutTray(hooks, err);
  } else {
    RunWithTray(menu, hooks);
  }
  if (hooks.exit) hooks.exit();
  std::lock_guard lock(State().mu);
  State().running = false;
  State().quit_requested = false;
  return {};
}

void Quit() {
  std::lock_guard lock(State().mu);
  if (State().quit_requested) return;
  State().quit_requested = true;
  if (State().loop != nullptr) ScheduleQuit(State().loop);
}

}  // namespace desktop::menubar
