// The header section as the model shows it in each UI state, and the click
// tasks: a click while the item's handler runs is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/pkg/reporting/analytics.h"
#include "agent/pkg/state/store.h"
#include "agent/pkg/token/profile.h"
#include "base/chan.h"
#include "base/context.h"
#include "desktop/pkg/ui/menu.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::keeper::Action;

// Keeps the usage events that would have been posted.
class RecordingSender : public core::reporting::AnalyticsSender {
 public:
  base::Result<core::reporting::SenderAnswer> Post(const base::Context&, const std::string&, const std::string&,
                                                   std::string body) override {
    bodies.Send(std::move(body)).Ignore();
    return core::reporting::SenderAnswer{200, "1"};
  }
  base::Chan<std::string> bodies = base::MakeChan<std::string>(16);
};

struct Header {
  Header() {
    core::reporting::SetAnalyticsSettings({});  // no usage events
    store = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    subs.push_back(Global(bar, nullptr));
    TitleAndVersion(bar);
    subs.push_back(Authorizing(bar, ctx, store, {}, [this](const std::string& url) {
      opened.TrySend(url);
      return base::Error();
    }));
    subs.push_back(UserInfo(bar, ctx, nullptr, store));
    subs.push_back(SignIn(bar, ctx, nullptr, store));
    subs.push_back(AuthorizationError(bar));
    bar.AddSeparator();
    // The keeper's first call, before any state.
    Apply(core::keeper::InitAction(), nullptr);
  }
  ~Header() { cancel(); }

  void Apply(const Action& a, action::UIStatePtr next) {
    for (auto& s : subs) s(a, prev, next);
    prev = next;
  }
  template <typename A, typename = std::enable_if_t<!std::is_same_v<std::decay_t<A>, Action>>>
  void Apply(A a, action::UIStatePtr next) {
    Apply(Action(std::move(a)), std::move(next));
  }

  ::testing::support::TempDir dir{"ui_menu_test"};
  std::pair<base::Context, base::CancelFunc> c = base::WithCancel(base::Background());
  base::Context ctx = c.first;
  base::CancelFunc cancel = c.second;
  menubar::Menu bar;
  std::shared_ptr<core::state::Store> store;
  std::vector<UISubscription> subs;
  action::UIStatePtr prev;
  base::Chan<std::string> opened = base::MakeChan<std::string>(4);
};

// The snapshot lines below follow the menu listing: the title, then in
// each state only the items the state shows.
TEST(HeaderSection, VisibleTreeInEachState) {
  Header h;
  const base::Context ctx = base::Background();
  const std::string title = "Quorvane Desktop v1.24.0 (disabled)\n";

  h.Apply(core::keeper::InitAction(), std::make_shared<action::UnauthenticatedState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(),
            "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "\u26A0\uFE0E Sign in...\n----\n");

  h.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "----\n");

  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/authorize"},
          std::make_shared<action::AuthenticatingState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "Waiting for authorization... (open browser)\n----\n");

  // A sign-in that failed.
  h.Apply(action::FailAction{.err = base::New("sign in refused")},
          std::make_shared<action::UnauthenticatedState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: warning\ntooltip: Quorvane Desktop\n" + title +
                                  "\u26A0\uFE0E Sign in...\nAuthorization failed - please sign in again (disabled)\n----\n");

  h.Apply(action::AuthenticatedAction{}, std::make_shared<action::DisabledState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(),
            "icon: question-mark\ntooltip: Quorvane Desktop\n" + title + "Authorized\n  Use another account...\n----\n");

  // A stored profile and organization are read afresh on each state.
  core::token::WithProfile profile;
  profile.AccountType = "service";
  profile.Name = "ci";
  profile.Sub = "svc|1";
  core::oauth2::Token token;
  token.RefreshToken = "rt";
  token = token.WithExtra({{core::token::kProfileExtra, profile}});
  h.store->SaveAuthInfo("qxc_svc_", token);
  core::state::Organization org;
  org.Name = "Acme";
  org.Enabled = true;
  h.store->SaveOrganization(org);
  h.Apply(action::StartAction{}, std::make_shared<action::StartingState>(ctx, [] {}, "start_1"));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "ci (service)\n  Acme (disabled)\n  Use another account...\n----\n");

  h.Apply(action::ExitAction{}, std::make_shared<action::CleanupState>(ctx));
  EXPECT_EQ(h.bar.Snapshot(), "icon: question-mark\ntooltip: Quorvane Desktop\n" + title +
                                  "ci (service)\n  Acme (disabled)\n  Use another account...\n----\n");
}

TEST(HeaderSection, AccountText) {
  struct Case {
    std::string name, email, type, want;
  } cases[] = {
      {"", "a@b.c", "user", "Authorized"},
      {"a@b.c", "a@b.c", "user", "Authorized"},
      {"Ada", "a@b.c", "user", "Ada"},
      {"ci", "", "service", "ci (service)"},
      {"", "", "service", "Authorized (service)"},
  };
  for (const auto& c : cases) {
    core::token::WithProfile p;
    p.Name = c.name;
    p.Email = c.email;
    p.AccountType = c.type;
    EXPECT_EQ(formatUserInfo(p), c.want) << c.name;
  }
}

TEST(HeaderSection, AuthorizingItemOpensTheLatestAddress) {
  Header h;
  const base::Context ctx = base::Background();
  h.Apply(action::SignInAction{}, std::make_shared<action::AuthenticatingState>(ctx));
  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/a"}, std::make_shared<action::AuthenticatingState>(ctx));
  h.Apply(action::BrowserFlowStartedAction{"http://127.0.0.1:9/b"}, std::make_shared<action::AuthenticatingState>(ctx));
  uint32_t id = 0;
  for (const auto& it : h.bar.State().items)
    if (it.title == "Waiting for authorization... (open browser)") id = it.id;
  ASSERT_NE(id, 0u);
  std::string got;
  for (int i = 0; i < 500 && got.empty(); i++) {
    h.bar.Click(id);
    std::optional<std::string> v;
    if (h.opened.TryRecv(&v) && v) got = *v;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, "http://127.0.0.1:9/b");
}

TEST(ClickTask, ClickWhileBusyIsDroppedAndEachHandledClickSendsItsEvent) {
  auto sender = std::make_shared<RecordingSender>();
  core::reporting::SetAnalyticsSettings({.token = "t", .host = "http://127.0.0.1:1", .sender = sender});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  menubar::Menu bar;
  auto item = bar.AddMenuItemCheckbox("Item", "", false);
  auto entered = base::MakeChan<base::Unit>(8);
  auto release = base::MakeChan<base::Unit>();
  std::atomic<int> runs{0};
  create(
      ctx, item,
      [&](menubar::MenuItem it) {
        runs++;
        it.Check();  // the event carries the flags as the handler left them
        entered.Send(base::Unit{}).Ignore();
        release.Recv();
      },
      "item", "iid_test");
  // The click task waits for its first click.
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; i++) {
    taken = bar.Click(item.ID());
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(taken);
  ASSERT_TRUE(entered.Recv());
  // Busy: nobody takes the next clicks.
  EXPECT_FALSE(bar.Click(item.ID()));
  EXPECT_FALSE(bar.Click(item.ID()));
  release.Send(base::Unit{}).Ignore();
  auto body = sender->bodies.Recv();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("quorvane_desktop_menu_item_clicked"), std::string::npos) << *body;
  EXPECT_NE(body->find("item"), std::string::npos) << *body;
  EXPECT_NE(body->find("true"), std::string::npos) << *body;
  // Free again once the handler and the usage event are done.
  taken = false;
  for (int i = 0; i < 1000 && !taken; i++) {
    taken = bar.Click(item.ID());
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(taken);
  ASSERT_TRUE(entered.Recv());
  release.Send(base::Unit{}).Ignore();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(sender->bodies.Recv());
  std::optional<std::string> extra;
  EXPECT_FALSE(sender->bodies.TryRecv(&extra) && extra) << "one event per handled click";
  cancel();
  core::reporting::SetAnalyticsSettings({});
}

}  // namespace
}  // namespace desktop::ui
