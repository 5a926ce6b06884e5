/*
 * Runs a real notifier against a presenter that records what it is asked to show, with a fake
 * clock and a recording log handler. The fixture starts the dispatch loop on its own task; a test
 * sends, moves the clock and waits for a number of showings. Since a send returns before the
 * repeat test has run, a numbered marker is sent behind it where the clock is about to move. The
 * final test leaves the fixture aside and checks the icon file in a temporary cache folder.
 */
#include "desktop/pkg/ui/notifier/notifier.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "base/task.h"
#include "desktop/pkg/ui/notifier/icon.h"
#include "testing/support/tempdir.h"

namespace desktop::ui::notifier {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
namespace logs = agent::logs;

// Keeps what it was asked to show; can be told to fail or to hold a showing.
class RecordingPresenter : public Presenter {
 public:
  // Runs on the notifier's show task while the test reads from its own. Recording and signalling
  // come before the hold, so a test can see that a showing has begun while it is still held.
  base::Error Show(const Shown& s) override {
    base::Chan<base::Unit> hold;
    {
      std::lock_guard lock(mu);
      shown.push_back(s);
      // Copied so that the wait below happens without the lock; holding it there would block
      // Shown_ for as long as the showing lasts.
      hold = this->hold;
    }
    (void)shown_ch.Send(base::Unit{});
    if (!hold.is_nil()) (void)hold.Recv();
    std::lock_guard lock(mu);
    return fail ? base::New("no service answers") : base::Error();
  }
  std::vector<Shown> Shown_() {
    std::lock_guard lock(mu);
    return shown;
  }

  std::mutex mu;  // guards shown, fail, hold
  std::vector<Shown> shown;
  bool fail = false;
  base::Chan<base::Unit> hold;  // nil: no holding
  // Room for 100 signals, so Show is not held up in tests that do not receive them.
  base::Chan<base::Unit> shown_ch = base::MakeChan<base::Unit>(100);
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_ = Notifier::New({WithClock(&clock_), WithPresenter(presenter_), WithIconPath("/icons/q.png"),
                               WithLogger(logs::Slog(rec_))});
    dispatcher_ = base::Go([this] { notifier_->Dispatch(run_ctx_); });
  }
  void TearDown() override {
    // The cancel must come first, since the loop ends only with its context. A test that ended the
    // run itself passes through here again, so both calls must bear repeating.
    cancel_run_();
    dispatcher_.Wait();
  }
  // An error converts to true when set, so false means the notifier took it.
  void Send(Notification n) { ASSERT_FALSE(notifier_->Submit(ctx_, std::move(n))); }
  // Waits until the presenter has been asked count times in all.
  void WaitShown(size_t count) {
    // The record decides and the signal only wakes the loop: one left over from an earlier showing
    // costs another turn, not a wrong count. Select gives the index of the case that ran, so 0 is
    // a signal and anything else the timeout.
    while (presenter_->Shown_().size() < count) {
      ASSERT_EQ(base::Select(base::OnRecv(presenter_->shown_ch), base::OnDone(ctx_)), 0) << "not shown in time";
    }
  }
  // Every notification submitted so far has passed the repeat test: the
  // dispatcher takes the next one only after that. Settles are shown too.
  void Settle() { Send({.Title = "settle " + std::to_string(++settles_)}); }
  // Sends n and waits until its repeat test has read the clock.
  void SendSettled(Notification n) {
    Send(std::move(n));
    Settle();
  }
  // The titles shown, without the settles.
  std::vector<std::string> ShownTitles() {
    std::vector<std::string> out;
    for (const auto& s : presenter_->Shown_()) {
      // Markers go through the same path as real notifications and have to be taken out before
      // titles are compared.
      if (!s.title.starts_with("settle ")) out.push_back(s.title);
    }
    return out;
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
  std::shared_ptr<logs::RecordingHandler> rec_ = std::make_shared<logs::RecordingHandler>();
  std::shared_ptr<Notifier> notifier_;
  base::Context ctx_ = base::WithTimeout(base::Background(), std::chrono::seconds(30)).first;
  // Must stay above the two members copied from it, because members are initialised in the order
  // of their declaration.
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Background());
  base::Context run_ctx_ = run_.first;
  base::CancelFunc cancel_run_ = run_.second;
  base::Task dispatcher_;
  // Gives each marker a new title and so a new key; with a fixed title, a second marker at the
  // same clock reading would be dropped as a repeat.
  int settles_ = 0;
};

TEST_F(NotifierTest, ARepeatWithinItsIntervalIsDropped) {
  Notification n{.Title = "Access denied", .Message = "Service quota exceeded", .MinBetween = {hours(1)}};
  SendSettled(n);
  clock_.Advance(minutes(1));
  SendSettled(n);  // dropped
  clock_.Advance(minutes(119));
  SendSettled(n);  // two hours after the first
  // Two showings and three markers. The sends happen at minutes 0, 1 and 120: at 1 the hour from 0
  // is not over, at 120 it is.
  WaitShown(5);
  EXPECT_EQ(ShownTitles(), (std::vector<std::string>{"Access denied", "Access denied"}));
  EXPECT_EQ(presenter_->Shown_()[0],
            (Shown{.title = "Access denied", .body = "Service quota exceeded", .icon_path = "/icons/q.png"}));
  EXPECT_TRUE(rec_->Messages().empty()) << "a dropped repeat is not logged";
}

TEST_F(NotifierTest, TheIntervalOfTheNotificationBeingTestedDecides) {
  Notification hourly{.Title = "hourly", .Message = "m", .MinBetween = {hours(1)}};
  Notification always{.Title = "hourly", .Message = "m"};  // the same key, no interval
  always.Cta = hourly.Cta;
  SendSettled(hourly);
  clock_.Advance(minutes(1));
  SendSettled(always);  // shown
  clock_.Advance(minutes(1));
  // The showing at minute 1 moved the record, so the hour now runs to minute 61 and this send at
  // minute 2 falls inside it.
  SendSettled(hourly);  // within an hour of the last showing: dropped
  clock_.Advance(std::chrono::nanoseconds(1));
  SendSettled(always);  // shown again
  // Three showings and four markers.
  WaitShown(7);
  EXPECT_EQ(ShownTitles().size(), 3u);
}

TEST_F(NotifierTest, ACallToActionIsAButtonOnlyForASafeAddress) {
  struct Case {
    const char* url;
    bool button;
  } cases[] = {{"https://app.quorvane.test/billing", true}, {"http://localhost:8080/x", true},
               {"http://127.0.0.1/x", true},                {"http://[::1]:3000/", true},
               {"http://example.com/x", false},             {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},              {"http://127.0.0.1.evil.test/", false},
               {"http://localhost.evil.test/", false},              {"https://user@evil.test/", false},
               {"xdg-open", false}};
  for (const auto& c : cases) {
    // The address doubles as the title, which makes the keys differ, so none is taken for a repeat
    // although the clock stands still.
    Send({.Title = c.url, .Message = "Upgrade", .Cta = {.Label = "Open", .Url = c.url}});
  }
  Settle();
  // One more for the marker. Showings keep the order of sending, so the first entries of the
  // record line up with the table.
  WaitShown(std::size(cases) + 1);
  auto shown = presenter_->Shown_();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    if (cases[i].button) {
      EXPECT_EQ(shown[i].action_label, "Open");
      EXPECT_EQ(shown[i].action_url, cases[i].url);
      EXPECT_EQ(shown[i].body, "Upgrade");
    } else {
      EXPECT_EQ(shown[i].action_label, "");
      EXPECT_EQ(shown[i].body, std::string("Upgrade ") + cases[i].url);
    }
  }
}

TEST_F(NotifierTest, AFailedShowingFallsBackToTheBannerAndThenIsLogged) {
  presenter_->fail = true;
  Send({.Title = "Held", .Message = "Container kept", .Cta = {.Label = "Open", .Url = "https://x.test/a"}});
  Settle();
  // Each of the two notifications is tried twice, first as built and then as plain text, and both
  // tries fail.
  WaitShown(4);
  auto shown = presenter_->Shown_();
  EXPECT_EQ(shown[0].action_url, "https://x.test/a");
  EXPECT_EQ(shown[1], (Shown{.title = "Held", .body = "Container kept https://x.test/a", .icon_path = "/icons/q.png"}));
  auto records = rec_->Records();
  // No exact count, because the marker fails and logs too, and its last record may still be on its
  // way: the wait ends when a showing begins, not when its result is logged.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].level, logs::Level::Warn);
  EXPECT_EQ(records[0].message, "Cannot show notification");
  EXPECT_EQ(records[1].level, logs::Level::Info);
  EXPECT_EQ(records[1].message, "Cannot show notification");
  EXPECT_EQ(logs::Find(records[1], "message")->Text(), "Container kept https://x.test/a");
}

TEST_F(NotifierTest, SendersDoNotWaitWhileANotificationIsShown) {
  auto hold = base::MakeChan<base::Unit>();
  {
    std::lock_guard lock(presenter_->mu);
    presenter_->hold = hold;
  }
  Send({.Title = "first"});
  // Makes sure the first showing is under way, so the sends below meet a busy presenter.
  WaitShown(1);
  // The first showing is held; every later Submit still returns.
  for (int i = 0; i < 5; ++i) Send({.Title = "next " + std::to_string(i)});
  (void)hold.Close();
  // A receive on the closed channel returns at once, so the five later showings are not held in
  // their turn.
  WaitShown(6);
  EXPECT_EQ(presenter_->Shown_().back().title, "next 4");
}

TEST_F(NotifierTest, SubmitEndsWithItsContextAndOnceTheNotifierHasEnded) {
  cancel_run_();
  // Once the loop is over and ctx_ still has time left, the error below can only come from the
  // notifier's own end.
  dispatcher_.Wait();
  auto err = notifier_->Submit(ctx_, {.Title = "late"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the notifier has ended");

  // No loop takes from this one's queue, so the 50 ms limit is what ends the Submit. That error
  // arrives wrapped, hence the test with Is instead of a comparison.
  auto fresh = Notifier::New({WithPresenter(presenter_)});  // nobody dispatches
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  EXPECT_TRUE(base::Is(fresh->Submit(short_ctx, {.Title = "never taken"}), base::ErrDeadlineExceeded()));
}

TEST(NotificationIcon, IsWrittenToTheCacheFolderAtEveryStart) {
  testing::support::TempDir home("notifier_icon_test");
  ::setenv("XDG_CACHE_HOME", home.Path("cache").c_str(), 1);
  std::string want = home.Path("cache/Fenwright/quorvane.cloud.desktop/qxc-notification.png");
  // The second round finds the folder and the file already there and must succeed with the same
  // path.
  for (int start = 0; start < 2; ++start) {
    auto path = ExtractNotificationIcon();
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, want);
  }
  struct stat st;
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.Path("cache/Fenwright/quorvane.cloud.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(want, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(NotificationIcon()));
  // A 256 x 256 PNG with alpha (colour type 6).
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height, four bytes each with the high byte first: 0, 0, 1, 0 is 256. The explicit
  // length is needed because the literal begins with a zero byte, which would otherwise end it.
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  EXPECT_EQ(bytes[25], 6);

  // A cache folder that cannot be made.
  home.Write("blocked", "a file");
  ::setenv("XDG_CACHE_HOME", home.Path("blocked").c_str(), 1);
  // The cache root is now a plain file, so no folder can be made below it, whatever rights the
  // test runs with.
  auto failed = ExtractNotificationIcon();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("prepare cache dir: failed to create a directory in a user cache dir: "))
      << failed.error().Message();
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace desktop::ui::notifier
