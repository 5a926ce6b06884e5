// The cloud item's submenu. Every section follows the UI state and, while
// the agent runs, that agent's engine state: its engine-state subscription
// is registered each time the UI enters RunningState from another state.
#include "desktop/pkg/ui/cloud_menu.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/broker/states.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/version/version.h"
#include "base/duration.h"
#include "base/exec.h"
#include "base/task.h"
#include "desktop/cmd/ui/connect/connect.h"
#include "desktop/pkg/menubar/clipboard.h"
#include "desktop/pkg/ui/checks/checks.h"
#include "desktop/pkg/ui/follow.h"

namespace desktop::ui {

namespace broker = core::broker;
using action::UIStatePtr;
using broker::EngineStatePtr;
using core::keeper::Action;

namespace {

// Concurrency for turbo mode and without it.
constexpr uint64_t kTurboConcurrency = 4;
constexpr uint64_t kSingleConcurrency = 1;
// No copy, notification or terminal start may hold its task for ever.
constexpr base::Duration kClipboardWait = std::chrono::seconds(10);
constexpr base::Duration kNotifyWait = std::chrono::seconds(30);

constexpr char kTerminalProgram[] = "x-terminal-emulator";

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The latency rounded to a tenth of a millisecond, as " (23.5ms)"; empty
// when none was measured.
std::string LatencyPart(base::Duration latency) {
  if (latency <= base::Duration::zero()) return "";
  constexpr auto step = std::chrono::microseconds(100);
  const auto rounded = ((latency + step / 2) / step) * step;
  return fmt::format(" ({})", base::FormatDuration(std::chrono::duration_cast<base::Duration>(rounded)));
}

// What the connection description shows for one cloud state.
struct Description {
  std::vector<std::string> zones, workers, data;
  bool anyActive = false;
  std::string text;  // the clipboard's text
};

Description DescribeConnection(const broker::CloudState& cloud, const std::string& iid) {
  Description d;
  for (const auto& [index, slot] : cloud.Info) {  // ascending slot numbers
    d.anyActive |= slot.Active;
    if (slot.Lease.ID.empty()) continue;
    d.zones.push_back(fmt::format("[{}] {}{}", index, slot.DC.ID, LatencyPart(slot.DC.Latency)));
    d.workers.push_back(fmt::format("[{}] {} ({})", index, slot.Lease.ID, slot.Active ? "ACTIVE" : "PASSIVE"));
    d.data.push_back(fmt::format("Data [{}]: R:{}, W:{}", index, slot.DC.Read, slot.DC.Write));
  }
  d.text = Join({core::version::UserAgent(), "Connected to: \n-" + Join(d.zones, "\n-"),
                 "Workers: \n-" + Join(d.workers, "\n-"), "Installation ID: " + iid, Join(d.data, "\n")},
                "\n");
  return d;
}

// Whether id can be handed to the connect command as its one argument: a
// worker id, and nothing the command line could read as an option.
bool UsableLeaseID(const std::string& id) {
  return cmd::ui::connect::ValidWorkerID(id) && id.front() != '-';
}

}  // namespace

UISubscription ConnectionInfo(menubar::MenuItem cloud, std::string iid) {
  struct Shared {
    std::mutex mu;  // guards text
    std::string text;
  };
  auto shared = std::make_shared<Shared>();
  auto connected = cloud.AddSubMenuItem("Connected");
  connected.Hide();
  auto info = connected.AddSubMenuItem("Info");
  info.Disable();
  info.Hide();
  auto lease = connected.AddSubMenuItem("Lease");
  lease.Disable();
  lease.Hide();
  auto rw = connected.AddSubMenuItem("R/W");
  rw.Disable();
  auto copy = connected.AddSubMenuItem("Copy to clipboard");
  copy.Hide();
  // The menu lives as long as the process: so do its click tasks.
  create(
      base::Background(), copy,
      [shared](menubar::MenuItem) {
        std::string text;
        {
          std::lock_guard lk(shared->mu);
          text = shared->text;
        }
        auto [ctx, cancel] = base::WithTimeout(base::Background(), kClipboardWait);
        if (auto err = menubar::CopyToClipboard(ctx, text)) {
          core::logs::Logger().Warn("Failed to copy connection info", "err", err);
        }
        cancel();
      },
      "copy-connect-info", iid);

  auto engine = [shared, iid, connected, info, lease, rw, copy](const Action&, const EngineStatePtr&,
                                                                 const EngineStatePtr& next) mutable {
    if (As<broker::LocalState>(next)) {
      connected.Hide();
      return;
    }
    const auto* c = As<broker::CloudState>(next);
    if (!c || c->Info.empty() || c->Context().Err()) return;
    Description d = DescribeConnection(*c, iid);
    {
      std::lock_guard lk(shared->mu);
      shared->text = d.text;
    }
    if (!d.workers.empty() && d.anyActive) {
      connected.SetTitle("Connected");
      connected.Enable();
      connected.Show();
      info.SetTitle("Connected to: " + Join(d.zones, ", "));
      info.Show();
      lease.SetTitle("Workers: " + Join(d.workers, ", "));
      lease.Show();
    } else {
      lease.Hide();
      if (d.anyActive) {
        connected.SetTitle("Connecting...");
        connected.Disable();
        connected.Show();
      } else {
        connected.Hide();
      }
    }
    rw.SetTitle(Join(d.data, ", "));
    copy.Show();
  };

  return [engine, connected, info, copy](const Action&, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    if (const auto* running = EnteredRunning(prev, next)) {
      running->Agent->State()->Subscribe(engine);
      return;
    }
    if (As<action::RunningState>(next)) return;
    copy.Hide();
    info.Hide();
    connected.Hide();
  };
}

UISubscription Turbo(menubar::MenuItem cloud, std::shared_ptr<UIKeeper> keeper,
                     std::shared_ptr<core::config::Config> conf, std::shared_ptr<core::state::Store> store,
                     action::ServicesPtr services) {
  auto item = cloud.AddSubMenuItemCheckbox("Turbo mode", "", conf->MaxConcurrency() > 1);
  std::weak_ptr<UIKeeper> weak = keeper;
  create(
      base::Background(), item,
      [weak, conf, store, services](menubar::MenuItem it) {
        auto log = core::logs::Logger();
        if (it.Checked()) {
          log.Debug("Disabled Turbo Mode");
          conf->SetMaxConcurrency(kSingleConcurrency);
          it.Uncheck();
        } else {
          conf->SetMaxConcurrency(kTurboConcurrency);
          log.Info("Enabled Turbo Mode", "concurrency", static_cast<int64_t>(kTurboConcurrency));
          it.Check();
        }
        // The agent takes the concurrency at its start.
        if (auto k = weak.lock()) {
          k->Submit(action::StartAction{.keeper = k, .conf = conf, .store = store, .services = services});
        }
      },
      "turbo-mode", store->InstallationID());

  auto follow = [item, conf]() mutable {
    if (conf->AllowTurboMode()) {
      item.Enable();
    } else {
      item.Disable();
    }
  };
  return [item, conf, follow](const Action&, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    follow();
    if (const auto* running = EnteredRunning(prev, next)) {
      running->Agent->State()->Subscribe(
          [follow](const Action&, const EngineStatePtr&, const EngineStatePtr&) mutable { follow(); });
    } else if (As<action::StartingState>(next)) {
      if (conf->MaxConcurrency() > 1) {
        item.Check();
      } else {
        item.Uncheck();
      }
    }
  };
}

UISubscription ConnectToWorker(menubar::MenuItem cloud, const base::Context& ctx,
                               std::shared_ptr<core::state::Store> store) {
  auto item = cloud.AddSubMenuItem("Open terminal");
  create(
      ctx, item,
      [ctx, store](menubar::MenuItem) {
        auto log = core::logs::Logger();
        auto fail = [&log](const base::Error& err) { log.Error("Failed to connect to worker", "err", err); };
        const std::string id = store->State().Lease(0).ID;
        if (id.empty()) return fail(base::New("no active lease found"));
        // The id comes from the lease service; it reaches the terminal as
        // one argument, and only in a form the connect command accepts.
        if (!UsableLeaseID(id)) return fail(base::Errorf("invalid lease id {}", base::Quote(id)));
        auto exe = cmd::ui::connect::ExecutablePath();
        if (!exe) return fail(exe.error());
        auto terminal = base::exec::LookPath(kTerminalProgram);
        if (!terminal) return fail(terminal.error());
        // "-e" takes the rest as the program and its own arguments: no shell
        // reads them.
        std::vector<std::string> args{"-e"};
        for (auto& a : cmd::ui::connect::ConnectArgv(*exe, id)) args.push_back(std::move(a));
        // A terminal emulator may stay as long as its window: no time limit
        // but the program's end, and the wait for it is on a task of its own
        // so that the item can open the next one.
        base::exec::Cmd cmd{.Path = *terminal, .Args = std::move(args), .TimeLimit = base::Duration::zero()};
        auto task = base::TryGo(
            [cmd, ctx, log] {
              auto err = cmd.Output(ctx).second;
              if (err && !ctx.Err()) log.Error("Failed to connect to worker", "err", err);
            },
            "worker-terminal");
        if (!task) fail(task.error());
      },
      "connect-to-worker", store->InstallationID());

  auto engine = [item](const Action&, const EngineStatePtr&, const EngineStatePtr& next) mutable {
    const auto* c = As<broker::CloudState>(next);
    bool active = false;
    if (c) {
      auto slot = c->Info.find(0);
      active = slot != c->Info.end() && slot->second.Active;
    }
    if (active) {
      item.Enable();
    } else {
      item.Disable();
    }
  };
  return [item, engine](const Action&, const UIStatePtr& prev, const UIStatePtr& next) mutable {
    if (const auto* running = EnteredRunning(prev, next)) {
      // Disabled first: the subscription's first call may enable it.
      item.Disable();
      running->Agent->State()->Subscribe(engine);
      return;
    }
    if (As<action::RunningState>(next)) return;
    item.Disable();
  };
}

UISubscription SelfDiagnosis(menubar::MenuItem cloud, std::shared_ptr<core::config::Config> conf,
                             std::shared_ptr<core::state::Store> store, core::logs::Slog logger) {
  struct Shared {
    std::mutex mu;  // guards process, ctx, cancel, noToken
    action::ProcessPtr process;
    base::Context ctx;
    base::CancelFunc cancel;
    bool noToken = false;
  };
  auto shared = std::make_shared<Shared>();
  std::tie(shared->ctx, shared->cancel) = base::WithCancel(base::Background());

  auto run = cloud.AddSubMenuItem("Run self-check...");
  run.Hide();
  auto success = cloud.AddSubMenuItemCheckbox("Self check successful", "", true);
  success.Disable();
  success.Hide();
  auto failed = cloud.AddSubMenuItem("Self check failed");
  failed.Disable();
  failed.Hide();

  create(
      base::Background(), run,
      [shared, conf, logger](menubar::MenuItem it) {
        it.Disable();
        action::ProcessPtr p;
        base::Context ctx;
        {
          std::lock_guard lk(shared->mu);
          p = shared->process;
          ctx = shared->ctx;
        }
        // Only starts the run; its result comes as an engine action.
        if (p) p->RunSelfDiagnosis(ctx, conf, logger);
      },
      "self-check", store->InstallationID());

  auto notify = [logger](const checks::Outcome& o) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kNotifyWait);
    if (auto err = checks::Notify(ctx, o)) logger.Warn("Failed to queue the self-check notification", "err", err);
    cancel();
  };
  auto engine = [shared, run, success, failed, notify](const Action& a, const EngineStatePtr& prev,
                                                        const EngineStatePtr& next) mutable {
    // Into or out of the cloud, from or to a local engine or the embedded one.
    const bool leftCloud = As<broker::CloudState>(prev) && next && !As<broker::CloudState>(next);
    const bool enteredCloud = prev && !As<broker::CloudState>(prev) && As<broker::CloudState>(next);
    if (leftCloud || enteredCloud) {
      // A check still running belongs to the runtime that is left.
      std::lock_guard lk(shared->mu);
      shared->cancel();
      std::tie(shared->ctx, shared->cancel) = base::WithCancel(next->Context());
      return;
    }
    const auto* p = As<broker::CloudState>(prev);
    const auto* n = As<broker::CloudState>(next);
    if (!p || !n) return;
    // A finished run is always its own result: the zone its discovery check
    // picked has already stamped the state's run later than the run began.
    if (!a.Is<broker::SelfDiagnosisFinishedAction>() && !(n->DiagnosisRun.StartedAt > p->DiagnosisRun.StartedAt)) {
      return;
    }
    checks::Outcome o = checks::Describe(n->DiagnosisRun);
    if (!o.ok) {
      notify(o);
      run.SetTitle(o.rerunTitle);
      failed.SetTitle(o.failedTitle);
      failed.Show();
      run.Enable();
      return;
    }
    success.Show();
    failed.Hide();
    run.Hide();
    if (o.notify) notify(o);
  };

  return [shared, store, run, success, failed, engine](const Action&, const UIStatePtr& prev,
                                                       const UIStatePtr& next) mutable {
    failed.Hide();
    success.Hide();
    if (const auto* running = As<action::RunningState>(next)) {
      bool noToken = false;
      {
        std::lock_guard lk(shared->mu);
        shared->process = running->Agent;
        noToken = shared->noToken;
      }
      if (As<action::RunningState>(prev)) return;
      running->Agent->State()->Subscribe(engine);
      if (noToken) {
        run.Disable();
      } else {
        run.Enable();
      }
      run.Show();
      return;
    }
    run.Hide();
    if (As<action::StartingState>(next)) {
      const bool noToken = store->State().CloudToken.empty();
      std::lock_guard lk(shared->mu);
      shared->noToken = noToken;
    }
  };
}

}  // namespace desktop::ui
