// The state watchers, the escalating stop, the factory reset and the
// console-log path.
#include <filesystem>
#include <mutex>

#include "base/duration.h"

#include "agent/pkg/defaults/defaults.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/vm/vm.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/task.h"

namespace agent::vm {

constexpr size_t kWatcherBuffer = 64;

base::Chan<vz::VirtualMachineState> vzVM::watchState(const base::Context& ctx) {
  // Buffered: a machine passes through a handful of states in its life, so a
  // watcher that reads never fills it, and one that stopped reading cannot
  // hold up the others.
  auto ch = base::MakeChan<vz::VirtualMachineState>(kWatcherBuffer);
  std::string id = base::NewUUIDv4();
  {
    std::unique_lock lk(mu);
    watchers[id] = {ch, ctx};
  }
  auto self = shared_from_this();
  base::Go([self, ctx, id, ch] {
    ctx.Done().Recv();
    std::unique_lock lk(self->mu);
    self->watchers.erase(id);
    ch.Close().Ignore();
  });
  return ch;
}

void vzVM::notifyWatchers(vz::VirtualMachineState s) {
  // Copy the watchers out so no lock is held while sending. Every send goes
  // into the watcher's buffer without waiting, in order (this is only called
  // from the one relay task); a watcher whose buffer is full has stopped
  // reading and misses the state rather than stalling everyone else.
  std::vector<watcher> ws;
  {
    std::shared_lock lk(mu);
    for (auto& [id, w] : watchers) ws.push_back(w);
  }
  for (auto& w : ws) {
    base::Select(base::OnSend(w.ch, s, [](base::Error) {}), base::OnDone(w.ctx, [] {}), base::Default([] {}));
  }
}

base::Chan<base::Unit> vzVM::WaitForState(const base::Context& ctx, std::vector<State> states) {
  auto result = base::MakeChan<base::Unit>();
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto ch = watchState(wctx);
  base::Go([ch, result, cancel = cancel, states = std::move(states)] {
    while (auto s = ch.Recv()) {
      State name = stateOf(*s);
      if (std::find(states.begin(), states.end(), name) != states.end()) break;
    }
    result.Close().Ignore();
    cancel();
  });
  return result;
}

namespace {

bool isCanceled(const base::Error& err) { return base::Is(err, base::ErrCanceled()); }

}  // namespace

base::Error vzVM::requestStop(const base::Context& ctx, base::Chan<base::Unit> done) {
  auto log = logs::Logger();
  if (!vm->CanRequestStop()) return base::New("can't request stop");
  log.Info("Issuing VM shutdown request");
  auto [sent, err] = vm->RequestStop();
  if (err) {
    log.Warn("Failed to request VM stop", "err", err);
    return err;
  }
  if (!sent) {
    log.Warn("Failed to request VM stop", "err", base::New("request stop failed"));
    return base::New("request stop failed");
  }
  base::Error out;
  base::Select(base::OnRecv(base::RealClock().After(requestStopWait),
                            [&](std::optional<base::Time>) {
                              log.Warn("Failed to stop VM via shutdown request");
                              out = base::Errorf("graceful stop timed out after {}", base::FormatDuration(requestStopWait));
                            }),
               base::OnRecv(done, [&](std::optional<base::Unit>) { log.Info("Successfully stopped VM via shutdown request"); }),
               base::OnDone(ctx, [&] { out = ctx.Err(); }));
  return out;
}

base::Error vzVM::sshPoweroff(const base::Context& ctx, base::Chan<base::Unit> done) {
  auto log = logs::Logger();
  if (!sshClient) return base::New("missing ssh client");
  if (vm->State() != vz::VirtualMachineState::Running) return base::New("VM is not running");
  // The limit covers the session and the command too: over a network that
  // has already ended they never come back.
  auto [sctx, cancel] = base::WithTimeout(ctx, poweroffWait);
  struct outcome {
    std::mutex mu;  // guards err
    base::Error err;
  };
  auto o = std::make_shared<outcome>();
  auto ran = base::MakeChan<base::Unit>(1);
  auto client = sshClient;
  base::Go([o, ran, client, sctx = sctx, log] {
    auto s = client->Exec(sctx, "poweroff");
    base::Error err;
    if (!s) {
      log.Warn("Failed to create SSH session", "err", s.error());
      err = s.error();
    } else {
      log.Info("Issuing poweroff command to VM via SSH");
      auto st = (*s)->Wait(sctx);
      (*s)->Close().Ignore();
      // The guest may drop the connection as it goes down: only a refusal
      // that came back as a status is a failure.
      if (st && *st != 0) err = base::Errorf("poweroff exited with status {}", *st);
      if (err) log.Warn("Failed to poweroff VM", "err", err);
    }
    {
      std::lock_guard<std::mutex> lk(o->mu);
      o->err = err;
    }
    ran.Close().Ignore();
  });
  base::Error out;
  auto timedOut = [&] {
    if (ctx.Err()) {
      out = ctx.Err();
      return;
    }
    log.Warn("Failed to power off VM via SSH");
    out = base::Errorf("ssh poweroff timed out after {}", base::FormatDuration(poweroffWait));
  };
  bool stopped = false;
  base::Select(base::OnRecv(ran,
                            [&](std::optional<base::Unit>) {
                              std::lock_guard<std::mutex> lk(o->mu);
                              out = o->err;
                            }),
               base::OnRecv(done, [&](std::optional<base::Unit>) { stopped = true; }),
               base::OnDone(sctx, timedOut));
  if (!out && !stopped && !sctx.Err()) {
    base::Select(base::OnRecv(done, [&](std::optional<base::Unit>) { stopped = true; }), base::OnDone(sctx, timedOut));
  } else if (!out && !stopped) {
    timedOut();
  }
  if (stopped) {
    log.Info("Successfully powered off VM via SSH");
    out = base::Error();
  }
  cancel();
  return out;
}

base::Error vzVM::stop() {
  auto log = logs::Logger();
  if (!vm->CanStop()) return base::New("can't stop VM");
  log.Info("Stopping VM");
  if (auto err = vm->Stop()) {
    log.Warn("Failed to stop VM", "err", err);
    return err;
  }
  log.Info("Successfully stopped VM");
  return base::Error();
}

base::Error vzVM::Stop(const base::Context& ctx) {
  // The user-mode network ends once the machine is down (or the caller
  // gives up): the SSH poweroff step runs over it.
  struct endNetwork {
    vzVM* v;
    ~endNetwork() { v->stopNetwork(); }
  } endNet{this};
  if (!vm) return base::Error();
  auto down = [this] {
    auto s = vm->State();
    return s == vz::VirtualMachineState::Stopped || s == vz::VirtualMachineState::Error;
  };
  // The watcher goes in before the state is read, so a stop that lands in
  // between is not missed.
  auto done = WaitForState(ctx, {State::Stopped, State::Error});
  if (down()) return base::Error();
  auto self = shared_from_this();
  // The steps watch the machine on a context of their own: the end of the
  // caller's budget closes `done` too, and must not pass for a stop.
  auto [tctx, tcancel] = base::WithCancel(base::Background());
  auto reached = WaitForState(tctx, {State::Stopped, State::Error});
  base::Task steps = base::Go([self, ctx, reached, tcancel = tcancel] {
    struct release {
      base::CancelFunc f;
      ~release() { f(); }
    } r{tcancel};
    auto err = self->requestStop(ctx, reached);
    if (!err) return;
    if (isCanceled(err)) return;
    err = self->sshPoweroff(ctx, reached);
    if (!err) return;
    if (isCanceled(err)) return;
    if (auto e = self->stop()) logs::Logger().Warn("Failed to stop VM", "err", e);
  });
  base::Select(base::OnRecv(done, [](std::optional<base::Unit>) {}), base::OnDone(ctx, [] {}));
  // Stopped is what the machine's state says, not how the wait ended.
  if (down()) {
    // The step that stopped it wakes on the same change; it says how before
    // the return, which may be the process's end.
    base::Select(base::OnRecv(steps.Done()), base::OnDone(ctx));
    return base::Error();
  }
  logs::Logger().Warn("VM stop cancelled before successful completion", "vm_state", vz::String(vm->State()));
  return ctx.Err() ? ctx.Err() : base::New("the machine did not stop");
}

base::Error Reset() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  if (auto last = lastStartedVM()) {
    if (auto err = last->Stop(ctx)) logs::Logger().Warn("Failed to stop VM", "err", err);
  }
  cancel();
  auto dir = vmDir();
  if (!dir) return dir.error();
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) return base::Wrap(base::fs::NewPathError("remove", *dir, ec.value()), "remove VM directory");
  return base::Error();
}

std::string GetLogsFile() {
  if (auto last = lastStartedVM()) return base::fs::JoinPath(last->logsDir, "embedded-runtime.log");
  return base::fs::JoinPath(defaults::LogDir(), "embedded-runtime.log");
}

}  // namespace agent::vm
