// The notifier's header names ::agent as agent: it comes before the
// shell's own agent folder is declared.
#include "desktop/pkg/ui/notifier/notifier.h"
#include "desktop/pkg/ui/run.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/broker/states.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/reporting/recover.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/token/settings.h"
#include "agent/pkg/velkorclient/context.h"
#include "agent/pkg/version/version.h"
#include "agent/pkg/vm/vm.h"
#include "base/chan.h"
#include "base/task.h"
#include "desktop/pkg/autostart/autostart.h"
#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/menubar/loop.h"
#include "desktop/pkg/ui/menu.h"
#include "desktop/pkg/ui/services_menu.h"
#include "desktop/pkg/ui/watch.h"
#include "desktop/pkg/updates/binding.h"
#include "desktop/pkg/updates/checker.h"
#include "desktop/pkg/velkorclient/runtimes.h"
#include "desktop/pkg/ui/follow.h"

namespace desktop::ui {

namespace broker = core::broker;
using action::RunningState;
using action::UIStatePtr;
using core::keeper::Action;

selectedRuntime cloudRuntime() { return {std::string(broker::kRuntimeQXC), std::string(broker::kRuntimeQXC), ""}; }
selectedRuntime embeddedRuntime() {
  return {std::string(broker::kRuntimeEmbedded), std::string(broker::kRuntimeEmbedded), ""};
}

namespace {

selectedRuntime localRuntime(const velkorclient::LocalRuntime& rt) {
  return {std::string(broker::kRuntimeLocal), rt.Name, rt.Host};
}

std::string TitleCase(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    if (c == ' ' || c == '\t') {
      start = true;
    } else if (start) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = false;
    }
  }
  return out;
}

void Notify(const std::string& title, const std::string& message) {
  auto err = notifier::Submit(base::Background(), title, message, {}, {});
  if (err) core::logs::Logger().Debug("Notification not queued", "err", err);
}

}  // namespace

selectedRuntime defaultRuntime(const core::config::Config& conf, const core::logs::Slog& logger) {
  const auto runtimes = velkorclient::LocalRuntimes();
  const auto s = conf.Get();
  if (!s.DefaultRuntime.empty()) {
    if (s.DefaultRuntime == broker::kRuntimeQXC) return cloudRuntime();
    if (s.DefaultRuntime == broker::kRuntimeEmbedded) {
      if (s.EmbeddedRuntime.Enabled) return embeddedRuntime();
    } else {
      for (const auto& rt : runtimes)
        if (rt.Name == s.DefaultRuntime) return localRuntime(rt);
      logger.Error("Could not find user-configured default runtime. Falling back to default behavior.", "name",
                   s.DefaultRuntime);
    }
  }
  for (const auto& rt : runtimes)
    if (rt.IsCurrectContext) return localRuntime(rt);
  if (s.EmbeddedRuntime.Enabled) return embeddedRuntime();
  if (!runtimes.empty()) return localRuntime(runtimes.front());
  return cloudRuntime();
}

selectedRuntime initialRuntime(const core::config::Config& conf, const core::logs::Slog& logger,
                               const core::state::State& stored) {
  const auto& type = stored.Runtime.Type;
  if (type.empty()) return defaultRuntime(conf, logger);
  if (type == broker::kRuntimeQXC) {
    if (!stored.HasOrganization() || stored.Organization.Enabled) return cloudRuntime();
  } else if (type == broker::kRuntimeLocal) {
    for (const auto& rt : velkorclient::LocalRuntimes())
      if (rt.Name == stored.Runtime.LocalName) return localRuntime(rt);
  } else if (type == broker::kRuntimeEmbedded) {
    if (conf.Get().EmbeddedRuntime.Enabled) return embeddedRuntime();
  }
  if (type == broker::kRuntimeLocal) {
    logger.Warn("Saved runtime no longer available. Falling back to default", "type", type, "name",
                stored.Runtime.LocalName);
  } else {
    logger.Warn("Saved runtime no longer available. Falling back to default", "type", type);
  }
  return defaultRuntime(conf, logger);
}

namespace {
bool WaitForInterrupt(const base::Context& ctx);

// The interrupt task's channel, closed at the first SIGINT or SIGTERM. One
// task per process, started first thing in Run (the connect command reads
// the signals itself); one that came earlier is still pending, so it is
// read at once.
base::Chan<base::Unit> Interrupted() {
  static const base::Chan<base::Unit> got = [] {
    auto ch = base::MakeChan<base::Unit>();
    base::Go([ch] {
      if (WaitForInterrupt(base::Background())) ch.Close().Ignore();
    }, "interrupt");
    return ch;
  }();
  return got;
}
}  // namespace

void BlockInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A program started in the background of a shell inherits SIGINT ignored,
  // and an ignored signal never reaches the signalfd.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

namespace {

// Waits for the first SIGINT or SIGTERM (blocked in every thread, read from
// a signalfd) or the end of ctx. True for a signal. Later signals stay
// blocked and pending: a second interrupt while exiting does nothing.
bool WaitForInterrupt(const base::Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (sfd < 0 || efd < 0) {
    core::logs::Logger().Warn("Cannot watch interrupt signals", "err", std::string(strerror(errno)));
    if (sfd >= 0) ::close(sfd);
    if (efd >= 0) ::close(efd);
    return false;
  }
  auto stop = base::AfterFunc(ctx, [efd] {
    uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  });
  bool got = false;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) got = true;
      break;
    }
    if (fds[1].revents) break;
  }
  // The hook may be running right now: only a hook that will never run lets
  // us close its descriptor; otherwise the descriptor stays (one per process).
  if (stop()) ::close(efd);
  ::close(sfd);
  return got;
}

struct Shell {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<core::config::Config> conf;
  core::logs::Slog logger;
  std::shared_ptr<core::state::Store> store;
  std::shared_ptr<UIKeeper> keeper;
  std::shared_ptr<updates::Checker> checker;
  std::shared_ptr<core::services::Proxy> proxy;
  base::Chan<base::Unit> proxyDone;  // closed when the services-proxy task ends
  bool startedWithoutSignIn = false;
  std::shared_ptr<std::once_flag> firstContainer = std::make_shared<std::once_flag>();

  std::mutex mu;  // guards lastRun
  action::ProcessPtr lastRun;
  // Set once this instance has pointed the CLI context "qxd" at its agent:
  // only then is the context its own to remove.
  std::atomic<bool> wroteContext{false};
  // Set when a start failed on the single-instance lock.
  std::atomic<bool> lockRefused{false};
};

// Removes the CLI context "qxd" and the properties' address of a run that
// no longer serves: nothing points at a port that refuses connections.
void Unadvertise(Shell& sh, const std::string& addr) {
  if (sh.wroteContext.exchange(false)) (void)core::velkorclient::RemoveContext(velkorclient::kQXDContext);
  if (addr.empty()) return;
  if (auto err = sh.conf->RemoveAddr(addr)) sh.logger.Warn("Failed to remove the address", "err", err, "addr", addr);
}

void RegisterStartupSubscriptions(const std::shared_ptr<Shell>& sh) {
  auto& k = sh->keeper;
  std::weak_ptr<UIKeeper> weak = k;
  auto logger = sh->logger;

  // S1
  k->Subscribe([sh, weak, logger](const Action& a, const UIStatePtr& prev, const UIStatePtr& next) {
    if (const auto* f = a.As<action::FailAction>()) {
      logger.Info("Failed", "err", f->Error());
      if (action::IsLockError(f->err)) sh->lockRefused = true;
    }
    if (const auto* r = EnteredRunning(prev, next)) {
      logger.Info("Agent process listening", "address", r->Agent->Addr);
      {
        std::lock_guard lk(sh->mu);
        sh->lastRun = r->Agent;
      }
      if (auto k = weak.lock()) action::WatchProcessExit(k, r->Agent);
    }
    if (dynamic_cast<const action::CleanupState*>(next.get())) menubar::Quit();
  });
  // S2: the CLI context points at the endpoint from the moment a run
  // listens (the start has written the properties' address by then) until
  // the run ends; the endpoint answers every call from that moment, with
  // 503 while the sign-in is retried.
  k->Subscribe([sh](const Action&, const UIStatePtr& prev, const UIStatePtr& next) {
    if (const auto* r = EnteredRunning(prev, next)) {
      sh->wroteContext = true;
      velkorclient::CreateQXDContext(r->Agent->Addr);
    } else if (const auto* left = dynamic_cast<const action::RunningState*>(prev.get());
               left && !dynamic_cast<const action::RunningState*>(next.get())) {
      Unadvertise(*sh, left->Agent->Addr);
    }
  });
  // S3
  k->Subscribe([sh](const Action&, const UIStatePtr& prev, const UIStatePtr& next) {
    if (dynamic_cast<const action::DisabledState*>(next.get()) ||
        dynamic_cast<const action::StartingState*>(next.get())) {
      if (sh->checker) sh->checker->Trigger();
    }
    const auto* r = EnteredRunning(prev, next);
    if (!r || runEnded(r->Agent) || !sh->checker) return;
    std::weak_ptr<updates::Checker> checker = sh->checker;
    r->Agent->State()->Subscribe(
        [checker](const Action&, const broker::EngineStatePtr& p, const broker::EngineStatePtr& n) {
          const auto* cn = dynamic_cast<const broker::CloudState*>(n.get());
          if (!cn || !cn->IsActive()) return;
          const auto* cp = dynamic_cast<const broker::CloudState*>(p.get());
          if (cp && cp->IsActive()) return;
          if (auto c = checker.lock()) c->Trigger();
        });
  });
}

void RegisterSignInSubscriptions(const std::shared_ptr<Shell>& sh) {
  auto& k = sh->keeper;
  std::weak_ptr<UIKeeper> weak = k;
  auto logger = sh->logger;
  // S4
  k->Subscribe([sh, logger](const Action&, const UIStatePtr& prev, const UIStatePtr& next) {
    const auto* r = EnteredRunning(prev, next);
    if (!r) return;
    if (!sh->startedWithoutSignIn) {
      r->Agent->RunSelfDiagnosis(r->Context(), sh->conf, logger, {core::diagnosis::Mode(2)});
      return;
    }
    r->Agent->RunSelfDiagnosis(r->Context(), sh->conf, logger);
    if (runEnded(r->Agent)) return;
    auto once = sh->firstContainer;
    r->Agent->State()->Subscribe(
        [once, logger](const Action&, const broker::EngineStatePtr&, const broker::EngineStatePtr& n) {
          const auto* c = dynamic_cast<const broker::CloudState*>(n.get());
          if (!c || !c->UserCreatedContainer) return;
          std::call_once(*once, [&] {
            logger.Info("User container activity discovered");
            Notify("Congratulations!", "You just ran your first Quorvane test in the cloud!");
          });
        });
  });
  // S5
  k->Subscribe(PointProxy(sh->proxy, logger));
  // S6
  k->Subscribe(watchContainers(sh->ctx));
  // S7
  k->Subscribe(embeddedRuntimeEffects(sh->ctx, autostart::SystemOpener(), core::logs::Logger()));
  // S8
  k->Subscribe([sh, weak](const Action& a, const UIStatePtr&, const UIStatePtr& next) {
    if (!a.Is<action::AuthenticatedAction>() || !dynamic_cast<const action::DisabledState*>(next.get())) return;
    auto k = weak.lock();
    if (!k) return;
    // The dispatcher must not wait on its own keeper.
    base::Go([k, conf = sh->conf, store = sh->store] {
      k->Submit(action::StartAction{.keeper = k, .conf = conf, .store = store});
    }, "ui-start-after-sign-in");
  });
}

// S9 and its per-run subscriptions.
UISubscription ChooseRuntime(const std::shared_ptr<Shell>& sh) {
  return [sh](const Action&, const UIStatePtr& prev, const UIStatePtr& next) {
    const auto* r = EnteredRunning(prev, next);
    if (!r || runEnded(r->Agent)) return;
    const auto chosen = initialRuntime(*sh->conf, sh->logger, sh->store->State());
    auto agent = r->Agent->Instance();
    // Only a runtime the agent has switched to is stored: its state begins
    // on the cloud whatever the user chose. Subscribed before the switch,
    // so that the switch itself is seen.
    auto store = sh->store;
    r->Agent->State()->Subscribe(
        [store](const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr& n) {
          if (!n || !a.Is<broker::RuntimeChangedAction>()) return;
          if (dynamic_cast<const broker::CloudState*>(n.get())) {
            store->SaveRuntime(broker::kRuntimeQXC, "");
          } else if (dynamic_cast<const broker::EmbeddedState*>(n.get())) {
            store->SaveRuntime(broker::kRuntimeEmbedded, "");
          } else if (const auto* l = dynamic_cast<const broker::LocalState*>(n.get())) {
            store->SaveRuntime(broker::kRuntimeLocal, l->Runtime.Name);
          }
        });
    agent->SwitchTo(chosen.runtimeType, chosen.name, chosen.host);
    std::weak_ptr<agent::Process> weak = r->Agent;
    r->Agent->State()->Subscribe(
        [sh, weak](const Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr&) {
          const auto* d = a.As<broker::AccessDeniedAction>();
          if (!d) return;
          Notify(TitleCase(d->ShortReason), d->Reason);
          const auto def = defaultRuntime(*sh->conf, sh->logger);
          auto p = weak.lock();
          if (!p) return;
          if (def.runtimeType == broker::kRuntimeQXC) {
            sh->logger.Warn("Stopping", "reason", d->ShortReason);
            // Ended with the denial as its error, so the UI leaves Running
            // for the stopped state with its start item and status line.
            p->StopWithError(base::Make<core::lease::LeaseDeniedError>(d->ShortReason, d->Reason));
            return;
          }
          sh->logger.Warn("Falling back to default runtime", "reason", d->ShortReason, "type", def.runtimeType,
                          "name", def.name);
          p->Instance()->SwitchTo(def.runtimeType, def.name, def.host);
        });
  };
}

}  // namespace

UISubscription embeddedRuntimeEffects(const base::Context& ctx, std::shared_ptr<autostart::Opener> opener,
                                      core::logs::Slog logger) {
  return [ctx, opener, logger](const Action& a, const UIStatePtr&, const UIStatePtr&) {
    if (a.Is<action::ResetEmbeddedRuntimeAction>()) {
      if (auto err = core::vm::Reset()) logger.Error("Failed to reset embedded runtime", "err", err);
    } else if (a.Is<action::OpenEmbeddedLogsAction>()) {
      // The file browser at the log's folder: Linux has no "reveal this file".
      const std::string file = core::vm::GetLogsFile();
      const auto slash = file.rfind('/');
      const std::string dir = slash == std::string::npos ? file : file.substr(0, slash);
      auto task = base::TryGo(
          [ctx, opener, logger, dir, file] {
            if (ctx.Err()) return;
            if (auto err = opener->Open(dir)) logger.Error("Failed to open logs", "err", err, "file", file);
          },
          "open-embedded-logs");
      if (!task) logger.Error("Failed to open logs", "err", task.error(), "file", file);
    }
  };
}

base::Error Run(const base::Context& parent, std::shared_ptr<core::config::Config> conf, core::logs::Slog logger) {
  return core::reporting::Recover([&]() -> base::Error {
    const auto interrupted = Interrupted();
    auto sh = std::make_shared<Shell>();
    // 1.
    std::tie(sh->ctx, sh->cancel) = base::WithCancel(parent);
    sh->conf = conf;
    sh->logger = logger;
    // 2.
    logger.Info("Quorvane Desktop", "os", core::version::OS(), "version",
                fmt::format("{}.{}+{}", core::version::kVersion, core::version::kBuildNumber,
                            core::version::kCommit),
                "arch", core::version::Arch());
    // An interrupt already read: nothing to clean up yet.
    if (interrupted.Closed()) {
      sh->cancel();
      return base::Error();
    }
    // Another instance that runs on the same home owns the context, the
    // properties and the state: this one touches none of them and fails.
    if (agent::AcquireRunLock(sh->ctx, nullptr) != agent::RunLock::kAcquired) {
      sh->cancel();
      return base::Wrap(agent::ErrLock(), "another instance is running");
    }
    // Free again for the agent's runner, which takes it for each run.
    agent::ReleaseRunLock();
    // 3.
    notifier::Init({notifier::WithLogger(logger)});
    // 4.
    core::config::HackDefaultVelkorConfig();
    // 5.
    sh->store = core::state::NewStore();
    // 6.
    if (auto migrations = core::config::WithMigration(sh->store); migrations.ok()) {
      conf->Migrate(*migrations);
    } else {
      logger.Warn("Failed to prepare migrations", "err", migrations.error());
    }
    // 7.
    if (auto parsed = core::token::ParseCloudToken(conf->Get().CloudToken); parsed.ok) {
      sh->store->SaveAuthInfo(parsed.prefix,
                              core::token::WithParsedProfile(parsed.token, core::token::profileParserQXC()));
    }
    // 8.
    core::reporting::ReportInstallationID(sh->store->InstallationID());
    // 9.
    if (auto [flag, present] = conf->LoadReuseFlag(); !present) {
      if (auto err = conf->SaveReuseFlag(true)) logger.Warn("Failed to save the reuse flag", "err", err);
    }
    // 10.
    sh->keeper = action::NewUIKeeper(logger);
    // 11.
    RegisterStartupSubscriptions(sh);
    {
      const auto s = conf->Get();
      // Linux has no update framework: an update is the download page in the browser.
      updates::SetBinding(
          updates::NewDownloadPageBinding(core::token::CurrentSettings().web_url + "/download", logger));
      sh->checker =
          updates::NewChecker(sh->ctx, logger, s.Update.Endpoints.Versions, s.Update.Endpoints.Appcast, s.Update.Channel);
    }
    // 12.
    const auto settings = conf->Get();
    if (sh->store->State().IsVelkorDesktopAuth() && !settings.Auth.UseVelkorAuth) sh->store->DeleteAuthInfo();
    // 13.
    sh->startedWithoutSignIn = !sh->store->State().IsSignedIn();
    // 14.
    sh->proxy = core::services::NewProxy(logger);
    RegisterSignInSubscriptions(sh);
    // 15.
    autostart::ReEnableWithCurrentPath();
    // 16.
    base::Go([ctx = sh->ctx] { core::reporting::Recover([&] { notifier::Dispatch(ctx); }, "notifier"); }, "notifier");
    sh->proxyDone = StartServicesProxy(sh->ctx, sh->proxy, conf->ServicesDir(), logger);
    base::Go(
        [ctx = sh->ctx, interrupted, weak = std::weak_ptr<UIKeeper>(sh->keeper)] {
          bool got = false;
          base::Select(base::OnRecv(interrupted, [&](base::Unit, bool) { got = true; }), base::OnDone(ctx));
          if (!got) return;
          if (auto k = weak.lock()) k->Submit(action::ExitAction{});
        },
        "interrupt-exit");

    auto bar = menubar::Default();
    menubar::Hooks hooks;
    hooks.no_tray = [logger](const base::Error& why) { logger.Warn("No tray can be shown", "err", why); };
    hooks.ready = [sh, bar] {
      core::reporting::Recover([&] {
        const auto s = sh->conf->Get();
        Menu(bar, sh->ctx, sh->keeper, sh->checker, sh->store, sh->conf, sh->logger, {.proxy = sh->proxy});
        sh->keeper->Subscribe(ChooseRuntime(sh));
        auto k = sh->keeper;
        if (sh->startedWithoutSignIn) {
          base::Go([k, ctx = sh->ctx] { k->Run(std::make_shared<action::UnauthenticatedState>(ctx)); }, "ui-keeper");
          k->Submit(action::SignInAction{.keeper = k, .store = sh->store, .usingVelkor = s.Auth.UseVelkorAuth});
        } else {
          base::Go([k, ctx = sh->ctx] { k->Run(std::make_shared<action::DisabledState>(ctx)); }, "ui-keeper");
          k->Submit(action::StartAction{.keeper = k, .conf = sh->conf, .store = sh->store});
        }
      }, "ready");
    };
    hooks.exit = [sh] {
      sh->cancel();
      // The keeper's last calls come once its run loop has seen the end.
      base::Select(base::OnRecv(sh->keeper->Done(), [](base::Unit, bool) {}),
                   base::OnDone(base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
      // Only what this instance wrote: a second instance, refused by the
      // lock, leaves the running one's context and address alone.
      action::ProcessPtr last;
      {
        std::lock_guard lk(sh->mu);
        last = sh->lastRun;
      }
      // The agent's own end answers the calls it still holds before their
      // connections close, and lets the embedded guest power off; the
      // process's end would cut both. Its own longest wait is the guest's.
      if (last) {
        base::Select(base::OnRecv(last->Done(), [](base::Unit, bool) {}),
                     base::OnDone(base::WithTimeout(base::Background(), ::agent::vm::kStopBudget + std::chrono::seconds(10)).first));
      }
      Unadvertise(*sh, last ? last->Addr : std::string());
      base::Select(base::OnRecv(sh->proxyDone, [](base::Unit, bool) {}),
                   base::OnDone(base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
      sh->logger.Info("Finished cleanup");
    };
    if (auto err = menubar::Run(bar, std::move(hooks))) {
      logger.Error("The menu-bar loop could not run", "err", err);
      sh->cancel();
    }
    // Events still queued get a moment, not the exit's whole wait.
    core::reporting::StopAnalytics(base::WithTimeout(base::Background(), std::chrono::milliseconds(500)).first);
    if (sh->lockRefused) return base::Wrap(agent::ErrLock(), "another instance is running");
    return base::Error();
  }, "ui");
}

}  // namespace desktop::ui
