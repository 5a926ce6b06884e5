// A running engine-state keeper whose actions a test reads back, for tests
// of the clients that submit to it. Header only: the test links the
// keeper's library through the component it tests.
//
//   testing::leaseservice::RecordingKeeper rk;
//   cloud = discovery::New(url, logger, rk.keeper);
//   ASSERT_TRUE(rk.WaitFor<broker::PickedServerAction>(1));
//   auto picked = rk.All<broker::PickedServerAction>();
//
// Safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "base/context.h"

namespace testing::leaseservice {

class RecordingKeeper {
 public:
  RecordingKeeper() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    keeper = agent::broker::StartKeeper(ctx);
    auto state = state_;
    keeper->Subscribe([state](const agent::keeper::Action& a, const agent::broker::EngineStatePtr&,
                              const agent::broker::EngineStatePtr&) {
      if (!a || a.Is<agent::keeper::Init>()) return;
      std::lock_guard<std::mutex> lk(state->mu);
      state->actions.push_back(a);
      state->cv.notify_all();
    });
  }
  ~RecordingKeeper() {
    cancel_();
    (void)keeper->Done().Recv();
  }

  // The actions of type A so far, in order.
  template <typename A>
  std::vector<A> All() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    std::vector<A> out;
    for (const auto& a : state_->actions)
      if (auto* p = a.As<A>()) out.push_back(*p);
    return out;
  }
  // Every action so far.
  std::vector<agent::keeper::Action> Actions() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->actions;
  }
  // Waits until n actions of type A have been published.
  template <typename A>
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& a : state_->actions)
        if (a.Is<A>()) ++c;
      return c >= n;
    });
  }

  std::shared_ptr<agent::broker::EngineKeeper> keeper;

 private:
  struct State {
    std::mutex mu;  // guards actions
    std::condition_variable cv;
    std::vector<agent::keeper::Action> actions;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  base::CancelFunc cancel_;
};

}  // namespace testing::leaseservice
