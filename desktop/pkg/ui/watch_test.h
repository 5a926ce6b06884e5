// What the container watch and the containers section are tested with: a
// real agent run (the stand-in cloud for its start, the stand-in engine as
// its local runtime), a UI keeper whose states the test sets, and a menu of
// the test's own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/broker/actions.h"
#include "agent/pkg/logs/logs.h"
#include "desktop/pkg/ui/agent/peers_test.h"
#include "desktop/pkg/ui/menu.h"
#include "engine/client/client.h"

namespace desktop::ui::testsupport {

using namespace std::chrono_literals;
using agent::testsupport::Eventually;
using core::keeper::Action;

// The test's UI action: the keeper moves to next.
struct SetUIState {
  action::UIStatePtr next;
};

class RunningAgent : public ::testing::Test, public agent::testsupport::Peers {
 protected:
  void SetUp() override {
    Start();
    SignIn();
    core::logs::SetLogger(logger);  // the section's own lines too
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    keeper = core::keeper::NewKeeper<action::UIState>([](const action::UIStatePtr& s, const Action& a) {
      if (const auto* set = a.As<SetUIState>()) return set->next;
      return s;
    });
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << bar.Snapshot(true) << agent::testsupport::Dump(*rec);
    if (process) {
      process->Stop();
      auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
      (void)process->Wait(wctx);
      wcancel();
    }
    cancel();
    base::Select(base::OnRecv(keeper->Done()), base::OnDone(base::WithTimeout(base::Background(), 10s).first));
  }

  // Starts the agent run; the options change what it is built with.
  void StartRun(std::function<void(agent::Options&)> change = {}) {
    auto o = Opts();
    o.notify = [this](const std::string& json) {
      (void)agentNotes.TrySend(json);
      return base::Error();
    };
    if (change) change(o);
    auto p = agent::StartAgent(agent::WithStartID(base::Background(), agent::NewStartID()), logger, cfg, store, o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    process = *p;
  }
  // Runs the UI keeper from the disabled state; subscriptions come first.
  // The last one tells when the others have seen a running state.
  void RunKeeper() {
    keeper->Subscribe([seen = runningSeen](const Action&, const action::UIStatePtr&, const action::UIStatePtr& next) {
      if (dynamic_cast<const action::RunningState*>(next.get())) (void)seen.TrySend(base::Unit{});
    });
    base::Go([k = keeper, c = ctx] { k->Run(std::make_shared<action::DisabledState>(c)); }, "test-ui-keeper");
  }
  void Enter(action::UIStatePtr next) { ASSERT_TRUE(keeper->Submit(SetUIState{std::move(next)})); }
  // As the shell does, the runtime is chosen only once every section has
  // seen the running state.
  void EnterRunning() {
    Enter(std::make_shared<action::RunningState>(ctx, process));
    bool seen = false;
    base::Select(base::OnRecv(runningSeen, [&](base::Unit, bool ok) { seen = ok; }),
                 base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    ASSERT_TRUE(seen);
  }
  void UseLocalEngine() { process->Instance()->SwitchTo("local", "default", engineSrv->Host()); }

  // The snapshot once it holds want, or the last one.
  std::string WaitForSnapshot(const std::function<bool(const std::string&)>& want, base::Duration limit = 60s) {
    std::string s;
    Eventually([&] { return want(s = bar.Snapshot()); }, limit);
    return s;
  }
  bool Has(const std::string& text) {
    std::string last;
    bool ok = Eventually([&] { return (last = bar.Snapshot()).find(text) != std::string::npos; }, 60s);
    if (!ok) ADD_FAILURE() << "no " << text << " in\n" << last;
    return ok;
  }
  // The id of the visible item with title (the n-th from 0 when several);
  // the items under a hidden one are not visible either.
  uint32_t ItemID(const std::string& title, size_t nth = 0) {
    std::set<uint32_t> hidden;
    for (const auto& it : bar.State().items) {
      if (it.hidden || hidden.count(it.parent)) {
        hidden.insert(it.id);
        continue;
      }
      if (it.title == title && nth-- == 0) return it.id;
    }
    return 0;
  }
  // Clicks until the item's click task takes the click.
  bool Click(uint32_t id) {
    return Eventually([&] { return bar.Click(id); }, 30s);
  }
  bool Click(const std::string& title, size_t nth = 0) {
    return Eventually([&] { return bar.Click(ItemID(title, nth)); }, 30s);
  }
  // A client straight to the stand-in engine, as a test run would use one.
  std::shared_ptr<engine::client::Client> EngineClient(const std::string& host) {
    auto c = engine::client::NewClientWithOpts({engine::client::WithHost(host)});
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<UIKeeper> keeper;
  menubar::Menu bar;
  action::ProcessPtr process;
  base::Chan<base::Unit> runningSeen = base::MakeChan<base::Unit>(4);
  base::Chan<std::string> agentNotes = base::MakeChan<std::string>(16);
};

}  // namespace desktop::ui::testsupport
