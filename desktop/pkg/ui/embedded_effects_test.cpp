// What the embedded runtime's items ask of the shell: opening its log folder
// reports the opener's failure with the log file, and an opener that takes
// long to answer holds neither the keeper's dispatcher nor the menu.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/vm/vm.h"
#include "base/chan.h"
#include "base/task.h"
#include "desktop/pkg/autostart/opener.h"
#include "desktop/pkg/ui/action/state.h"
#include "desktop/pkg/ui/run.h"
#include "testing/support/eventually.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;

constexpr auto kWait = 20s;

bool Eventually(const std::function<bool()>& cond, base::Duration limit = kWait) {
  return ::testing::support::Eventually(cond, limit);
}

// The "Failed to open logs" record, if one was logged.
std::optional<core::logs::Record> FailedToOpenLogs(const core::logs::RecordingHandler& rec) {
  for (const auto& r : rec.Records())
    if (r.message == "Failed to open logs") return r;
  return std::nullopt;
}

// PATH with dir first, for as long as it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The desktop's opener with an xdg-open that fails: the failure is logged
// at error with the opener's words and the log file.
TEST(EmbeddedRuntimeEffects, AFailingOpenerIsLoggedWithTheLogFile) {
  ::testing::support::TempDir dir{"ui_embedded_effects"};
  dir.Write("bin/xdg-open", "#!/bin/sh\necho 'no method available' >&2\nexit 3\n");
  ASSERT_EQ(::chmod(dir.Path("bin/xdg-open").c_str(), 0755), 0);
  PathFirst path(dir.Path("bin"));
  auto rec = std::make_shared<core::logs::RecordingHandler>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto effects = embeddedRuntimeEffects(ctx, autostart::SystemOpener(), core::logs::Slog(rec));
  const auto running = std::make_shared<action::RunningState>(ctx, nullptr);
  effects(Action(action::OpenEmbeddedLogsAction{}), running, running);
  ASSERT_TRUE(Eventually([&] { return FailedToOpenLogs(*rec).has_value(); })) << "nothing logged";
  const auto r = *FailedToOpenLogs(*rec);
  EXPECT_EQ(r.level, core::logs::Level::Error);
  auto err = core::logs::Find(r, "err");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("xdg-open: no method available: exit status 3"), std::string::npos) << err->Text();
  auto file = core::logs::Find(r, "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Text(), core::vm::GetLogsFile());
  cancel();
}

// An opener that answers only once the test lets it (or its time is up).
class HeldOpener : public autostart::Opener {
 public:
  base::Error Open(const std::string& target) override {
    started.Send(target).Ignore();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2 * kWait);
    base::Select(base::OnRecv(release), base::OnDone(ctx));
    cancel();
    return base::New("no file manager answered");
  }
  base::Chan<std::string> started = base::MakeChan<std::string>(4);
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>();  // closed by the test
};

// The real opener waits up to its limit for a verdict; meanwhile the
// subscriptions after this one (the menu's) get the same action, and the
// verdict is still reported. Before, the dispatcher waited for the opener.
TEST(EmbeddedRuntimeEffects, AnOpenerThatTakesLongHoldsNeitherTheDispatcherNorTheMenu) {
  auto rec = std::make_shared<core::logs::RecordingHandler>();
  auto keeper = action::NewUIKeeper(core::logs::Slog(rec));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto opener = std::make_shared<HeldOpener>();
  keeper->Subscribe(embeddedRuntimeEffects(ctx, opener, core::logs::Slog(rec)));
  auto seen = base::MakeChan<std::string>(16);
  keeper->Subscribe([seen](const Action& a, const action::UIStatePtr&, const action::UIStatePtr&) {
    if (a) (void)seen.TrySend(a.TypeName());
  });
  base::Go([keeper, ctx = ctx] { keeper->Run(std::make_shared<action::DisabledState>(ctx)); });
  ASSERT_TRUE(keeper->Submit(action::OpenEmbeddedLogsAction{}));

  std::optional<std::string> target;
  base::Select(base::OnRecv(opener->started, [&](std::optional<std::string> t) { target = std::move(t); }),
               base::OnDone(base::WithTimeout(base::Background(), kWait).first));
  ASSERT_TRUE(target) << "the opener was not asked";
  const std::string file = core::vm::GetLogsFile();
  EXPECT_EQ(*target, file.substr(0, file.rfind('/')));

  bool passed = false;
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), kWait);
  while (!passed && !wctx.Err()) {
    base::Select(base::OnRecv(seen, [&](std::string name) { passed = name == "action::OpenEmbeddedLogsAction"; }),
                 base::OnDone(wctx));
  }
  wcancel();
  EXPECT_TRUE(passed) << "the dispatcher waits for the opener";
  opener->release.Close().Ignore();
  EXPECT_TRUE(Eventually([&] { return FailedToOpenLogs(*rec).has_value(); }));

  cancel();
  base::Select(base::OnRecv(keeper->Done()), base::OnDone(base::WithTimeout(base::Background(), kWait).first));
}

}  // namespace
}  // namespace desktop::ui
