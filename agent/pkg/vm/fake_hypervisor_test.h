// A hypervisor for unit tests of the VM package: machines boot at once, a
// power-button press powers one off only when honourRequest is set, and a
// forced stop always ends it. A machine holds no descriptor of its network
// socket, as one whose process has died. Install it with
// vz::fw::SetHypervisor.
// Its counters may be read from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/task.h"
#include "vmbinding/backend.h"

namespace agent::vm::fakes {

struct FakeHypervisor : vz::fw::Hypervisor {
  std::atomic<bool> honourRequest{true};
  // true: a start never completes until the machine is stopped by force.
  std::atomic<bool> startHangs{false};
  // true: a started machine ends at once by itself, as a crashed guest does.
  std::atomic<bool> exitsAfterStart{false};
  std::atomic<int> requests{0}, forced{0};
  std::function<void()> onRequest = [] {};
  struct Machine : vz::fw::Instance {
    FakeHypervisor* hv;
    vz::fw::Events events;
    std::mutex mu;  // guards pendingStart
    std::function<void(base::Error)> pendingStart;
    void Start(std::function<void(base::Error)> done) override {
      if (hv->startHangs) {
        std::lock_guard<std::mutex> lk(mu);
        pendingStart = std::move(done);
        return;
      }
      auto ev = events;
      bool exits = hv->exitsAfterStart;
      base::Go([done, ev, exits] {
        done(base::Error());
        if (exits) ev.exited(false, "crashed");
      });
    }
    base::Error RequestStop() override {
      hv->requests++;
      hv->onRequest();
      if (hv->honourRequest) {
        auto ev = events;
        base::Go([ev] { ev.exited(true, "powered off"); });
      }
      return base::Error();
    }
    void Stop(std::function<void(base::Error)> done) override {
      hv->forced++;
      auto ev = events;
      std::function<void(base::Error)> start;
      {
        std::lock_guard<std::mutex> lk(mu);
        start = std::exchange(pendingStart, nullptr);
      }
      base::Go([ev, done, start] {
        ev.exited(true, "killed");
        if (start) start(base::New("killed while starting"));
        done(base::Error());
      });
    }
    void Pause(std::function<void(base::Error)> done) override { base::Go([done] { done(base::Error()); }); }
    void Resume(std::function<void(base::Error)> done) override { base::Go([done] { done(base::Error()); }); }
  };
  base::Error Supports(const vz::fw::MachinePlan&) override { return base::Error(); }
  base::Result<std::unique_ptr<vz::fw::Instance>> Create(const vz::fw::MachinePlan&, vz::fw::Events events) override {
    auto m = std::make_unique<Machine>();
    m->hv = this;
    m->events = events;
    return std::unique_ptr<vz::fw::Instance>(std::move(m));
  }
};

}  // namespace agent::vm::fakes
