// The cloud items, start, cancel and status line as each UI state leaves
// them (the sections' subscriptions called in keeper order), the status
// texts by failure, the quota suffix and the cancel click.
#include "desktop/pkg/ui/cloud.h"
#include "desktop/pkg/ui/sections_test.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/pkg/config/properties.h"
#include "agent/pkg/discovery/discovery.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/errors.h"
#include "engine/cli/config/config.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;

// Exercises the tray menu's cloud lines against real menu, configuration and store objects whose
// folders lie in a temporary directory. Two tests call helpers directly. The fixture tests gather
// the subscriptions that the section builders return and feed them actions and states through
// Apply, then compare the rendered tree, so no keeper loop runs there. The cancel test also starts
// the keeper, because it must see the action that a click submits. Steps within a test build on
// each other, since the same menu items live through all of them.
TEST(QuotaSuffix, MinutesRoundUp) {
  struct Case {
    // A false flag gives no suffix even with 90s left, while true with 0s gives the exhausted
    // text, so a zero duration alone does not mean that there is no quota.
    bool enabled;
    base::Duration left;
    std::string want;
  } cases[] = {
      {false, 90s, ""},
      {false, 0s, ""},
      {true, 0s, " (free monthly quota exhausted)"},
      {true, 1ns, " (1 free minutes remaining)"},
      {true, 30s, " (1 free minutes remaining)"},
      {true, 60s, " (1 free minutes remaining)"},
      {true, 61s, " (2 free minutes remaining)"},
      {true, 70s, " (2 free minutes remaining)"},
      {true, 90s, " (2 free minutes remaining)"},
      {true, 10h, " (600 free minutes remaining)"},
  };
  for (const auto& c : cases) {
    // Part of a minute counts as a whole one: 60s gives 1, 61s gives 2, and even 1ns still gives
    // 1, so the exhausted text appears only at exactly zero.
    EXPECT_EQ(quotaProgress(c.enabled, c.left), c.want) << c.enabled << " " << c.left.count();
  }
}

// One item goes through all three steps, so the helper has to enable as well as disable. An
// organization without a name counts as unknown and leaves the item usable; a name with Enabled
// still unset disables it; setting Enabled brings it back.
TEST(CloudAllowed, OnlyAKnownDisabledOrganizationDisables) {
  menubar::Menu bar;
  auto item = bar.AddMenuItem("x");
  core::state::State stored;
  enableIfAllowed(item, stored);
  EXPECT_FALSE(item.Disabled()) << "not known yet";
  stored.Organization.Name = "Acme";
  enableIfAllowed(item, stored);
  EXPECT_TRUE(item.Disabled());
  stored.Organization.Enabled = true;
  enableIfAllowed(item, stored);
  EXPECT_FALSE(item.Disabled());
}

class CloudSections : public ::testing::Test, public FedSections {
 protected:
  // Builds the four sections on one menu. Items appear in the order in which the builders add
  // them, so the order of these calls decides the order of lines in the expected trees: cloud
  // item, start or cancel, then status.
  void SetUp() override {
    core::reporting::SetAnalyticsSettings({});
    engine::cli::config::SetDir(dir.Path("cli"));  // no local engines but the default one
    auto c = core::config::NewWithOpts({core::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conf = *c;
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    keeper = action::NewUIKeeper({});
    subs.push_back(CloudRuntime(bar, ctx, keeper, conf, store, {}));
    subs.push_back(Start(bar, ctx, keeper, conf, store));
    subs.push_back(Cancel(bar, ctx, keeper, store));
    subs.push_back(Status(bar));
    // A first call without a state, so the sections must accept null from the start; the tests
    // take over from the items as this call leaves them.
    Apply(core::keeper::InitAction(), nullptr);
  }
  // Ends the context that the section builders were given, before the fixture's members are
  // destroyed.
  void TearDown() override { cancel(); }


  ::testing::support::TempDir dir{"ui_cloud_test"};
  // ctx and cancel below are initialised from this pair, and members are initialised in
  // declaration order, so it must stay above them.
  std::pair<base::Context, base::CancelFunc> c = base::WithCancel(base::Background());
  base::Context ctx = c.first;
  base::CancelFunc cancel = c.second;
  std::shared_ptr<core::config::Config> conf;
  std::shared_ptr<core::state::Store> store;
  std::shared_ptr<UIKeeper> keeper;
  menubar::Menu bar;
};

TEST_F(CloudSections, EachStateShowsItsItems) {
  const base::Context s = base::Background();
  // Unchosen, it is disabled until signed in, and chooses the next start's
  // runtime while stopped.
  const std::string run_with = "[ ] Run with Quorvane Cloud (disabled)\n";
  const std::string choose = "[ ] Run with Quorvane Cloud\n";
  const std::string outdated = "Version no longer supported - please upgrade (disabled)\n";
  // The rows are one continuous story, not independent cases. "still stopped" expects the text
  // left by "start failed", and "late failure" names the start_2 that "restarting" began, so
  // reordering or removing a row changes what later rows should see.
  struct Row {
    std::string name;
    Action action;
    action::UIStatePtr next;
    std::string want;
  } rows[] = {
      {"signed out", core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(s), run_with},
      {"signing in", Action(action::SignInAction{}), std::make_shared<action::AuthenticatingState>(s), run_with},
      {"signed in", Action(action::AuthenticatedAction{}), std::make_shared<action::DisabledState>(s),
       choose + "Start\n"},
      {"starting", Action(action::StartAction{}), std::make_shared<action::StartingState>(s, [] {}, "start_1"),
       "Starting... (cancel)\n"},
      {"start failed",
       Action(action::FailAction{.err = base::Wrap(base::Error(std::make_shared<core::lease::OutdatedClientVersionError>()),
                                                   "agent start")}),
       std::make_shared<action::DisabledState>(s), choose + "\u26A0\uFE0E Restart\n" + outdated},
      // Another action in the same state keeps the failure's text.
      {"still stopped", Action(action::DisableAction{}), std::make_shared<action::DisabledState>(s),
       choose + "Start\n" + outdated},
      {"restarting", Action(action::StartAction{}), std::make_shared<action::StartingState>(s, [] {}, "start_2"),
       "Starting... (cancel)\n"},
      // Cancelled: the status line as it was.
      {"cancelled", Action(action::DisableAction{}), std::make_shared<action::DisabledState>(s),
       choose + "Start\n"},
      // The cancelled start's own failure, arriving late, changes nothing.
      {"late failure", Action(action::FailAction{.err = base::New("context canceled"), .startID = "start_2"}),
       std::make_shared<action::DisabledState>(s), choose + "Start\n"},
  };
  // Starting wipes the earlier status text, which is why "cancelled" expects no outdated line
  // although "still stopped" had one just before the restart.
  for (const auto& r : rows) {
    Apply(r.action, r.next);
    EXPECT_EQ(Tree(bar), r.want) << r.name;
  }
  // With the cloud saved the checked cloud item shows in its place.
  store->SaveRuntime(core::broker::kRuntimeQXC, "");
  // Cleanup takes away the start, cancel and status lines; only the checked item is left, and it
  // can no longer be clicked.
  Apply(action::ExitAction{}, std::make_shared<action::CleanupState>(s));
  EXPECT_EQ(Tree(bar), "[x] Quorvane Cloud (disabled)\n");
  // The keeper's last call: no state.
  Apply(Action(), nullptr);
  // An empty action with a null state must leave the tree untouched, so subscriptions may not
  // dereference either without a check.
  EXPECT_EQ(Tree(bar), "[x] Quorvane Cloud (disabled)\n");
}

TEST_F(CloudSections, StatusTextByFailure) {
  const std::string unexpected = "Unexpectedly stopped - please check logs";
  // Two texts take words from the error itself: the zone failure appends its cause, "no zones",
  // and the denied lease shows its first argument and leaves out "Used up". Lock failures and
  // unlisted errors share the general text.
  struct Row {
    std::string name;
    base::Error err;
    std::string text;
  } rows[] = {
      {"token reset", agent::ErrTokenReset(), "Cloud Token expired - please restart"},
      {"outdated client", base::Error(std::make_shared<core::lease::OutdatedClientVersionError>()),
       "Version no longer supported - please upgrade"},
      {"too many leases", base::Error(std::make_shared<core::lease::TooManyConcurrentLeasesError>()),
       "Too many concurrent leases"},
      {"zone pick", base::Error(std::make_shared<core::discovery::ZonePickFailedError>(base::New("no zones"))),
       "Quorvane Cloud could not be used: no zones"},
      {"config write", base::Wrap(core::config::ErrFailedToSave(), "agent: failed to save the address"),
       "Issue with home directory - check permissions"},
      {"no organization", core::token::ErrNoOrganizationDefined(), "No organization - please visit web application"},
      {"browser timeout", core::token::NewBrowserAuthorizationTimeoutError(std::chrono::minutes(20)),
       "Browser flow authorization timeout - please sign in again"},
      {"connect timeout", base::Error(std::make_shared<agent::ConnectTimeoutError>(agent::kConnectTimeout)),
       "Failed to start authorized and listen to port - please try restarting"},
      {"access denied", base::Make<core::lease::LeaseDeniedError>("Service quota exceeded", "Used up"),
       "Service quota exceeded"},
      {"lock", agent::ErrLock(), unexpected},
      {"anything else", base::New("boom"), unexpected},
  };
  const base::Context s = base::Background();
  for (const auto& r : rows) {
    // Every row starts again before it fails. The state table above shows that a late failure
    // between two stopped states changes nothing, so without this step the text under test would
    // not appear.
    Apply(action::StartAction{}, std::make_shared<action::StartingState>(s, [] {}, "start_1"));
    // The error is wrapped twice, so the choice of text has to look through the chain rather than
    // at the outermost error.
    Apply(action::FailAction{.err = base::Wrap(base::Wrap(r.err, "agent start"), "agent process")},
          std::make_shared<action::DisabledState>(s));
    const std::string tree = Tree(bar);
    // Searches for the two neighbouring lines instead of comparing the whole tree, because the
    // cloud item is drawn as well. The status line must follow Restart directly and be disabled.
    EXPECT_NE(tree.find("\u26A0\uFE0E Restart\n" + r.text + " (disabled)\n"), std::string::npos)
        << r.name << "\n"
        << tree;
  }
}

TEST_F(CloudSections, CancelDisablesItselfThenSubmitsDisable) {
  auto seen = base::MakeChan<std::string>(16);
  // TrySend keeps the subscription from ever blocking the keeper, and an empty action is skipped
  // because it has no type to name.
  keeper->Subscribe([seen](const Action& a, const action::UIStatePtr&, const action::UIStatePtr&) {
    if (a) (void)seen.TrySend(a.TypeName());
  });
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  auto ran = base::MakeChan<base::Unit>();
  // The init captures are needed because kctx comes from a structured binding, which a C++17
  // lambda cannot capture by name. Closing ran tells the test that Run has returned.
  base::Go([k = keeper, kctx = kctx, ran] {
    k->Run(std::make_shared<action::DisabledState>(kctx));
    ran.Close().Ignore();
  });
  // Only the sections are told about the starting state; the running keeper was given the stopped
  // one. That is enough to show the cancel item.
  Apply(action::StartAction{}, std::make_shared<action::StartingState>(base::Background(), [] {}, "start_1"));
  uint32_t id = 0;
  for (const auto& it : bar.State().items)
    if (it.title == "Starting... (cancel)") id = it.id;
  ASSERT_NE(id, 0u);
  bool taken = false;
  // A click may not be taken at once, so it is retried every 5ms, for about 10 seconds at most
  // (2000 tries).
  for (int i = 0; i < 2000 && !taken; i++) {
    taken = bar.Click(id);
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(taken);
  bool submitted = false;
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
  // Other actions may arrive first, so names are read until the wanted one comes or 30 seconds
  // pass.
  while (!submitted && !wctx.Err()) {
    base::Select(base::OnRecv(seen, [&](std::string name) { submitted = name == "action::DisableAction"; }),
                 base::OnDone(wctx));
  }
  EXPECT_TRUE(submitted);
  // Checked without waiting: the item must be disabled before the action is submitted, so once the
  // action has been seen the flag is already set.
  EXPECT_TRUE(bar.Item(id).Disabled());
  EXPECT_FALSE(bar.Click(id)) << "a disabled item takes no click";
  wcancel();
  kcancel();
  // Gives the keeper task time to finish before the fixture goes away, but no more than 30
  // seconds, so a Run that does not return cannot hang the test.
  base::Select(base::OnRecv(ran), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
}

}  // namespace
}  // namespace desktop::ui
