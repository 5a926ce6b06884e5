// Notifications through the session bus: a private dbus-daemon with a
// recording notification service stands in for the desktop's.
#include <glib.h>

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "base/task.h"
#include "desktop/pkg/ui/notifier/notifier.h"
#include "testing/notifications/recorder.h"
#include "testing/xsession/xsession.h"

namespace desktop::ui::notifier {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::notifications::Received;
using testing::notifications::Recorder;
namespace logs = agent::logs;

// GLib's default loop, which the shell's menu-bar loop runs: the
// notification service's signals (a pressed button) arrive there.
void RunDefaultLoopOnce() {
  // A static local's initializer runs once per process, so the loop starts with the first test and
  // later tests share it. It is never quit: without it running, a pressed button's signal would
  // reach no callback.
  static bool started = [] {
    base::Go([] { g_main_loop_run(g_main_loop_new(nullptr, FALSE)); }, "glib-default-loop");
    return true;
  }();
  (void)started;
}

// Records, and tells a waiting test about each record.
class SignallingHandler : public logs::RecordingHandler {
 public:
  // The record is stored before the signal goes out, so a test woken by logged already finds it in
  // Records().
  void Handle(const logs::Record& r) override {
    logs::RecordingHandler::Handle(r);
    (void)logged.TrySend(base::Unit{});
  }
  base::Chan<base::Unit> logged = base::MakeChan<base::Unit>(64);
};

// A test starts the recorder with the capabilities it wants, then the notifier, then sends. The
// capabilities steer the presenter: "actions" allows a button, "body-markup" turns on escaping.
class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = testing::xsession::UseSharedBus();
    ASSERT_FALSE(err) << err.Message();
    RunDefaultLoopOnce();
  }
  // cancel_ is still empty if the test stopped before StartNotifier. Waiting for the dispatcher
  // matters because it works with clock_ and the opener's captured this, which go away with the
  // fixture.
  void TearDown() override {
    if (cancel_) cancel_();
    dispatcher_.Wait();
  }
  void StartRecorder(std::vector<std::string> caps) {
    auto rec = Recorder::Start(::getenv("DBUS_SESSION_BUS_ADDRESS"), {.capabilities = std::move(caps)});
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    recorder_ = std::move(*rec);
  }
  void StartNotifier() {
    // The opener stands in for a browser: it passes the address to opened_ and reports success
    // with an empty error. The fake clock lets a test cross MinBetween without waiting.
    notifier_ = Notifier::New({WithClock(&clock_), WithIconPath("/tmp/qxc-notification.png"),
                               WithLogger(logs::Slog(log_)),
                               WithPresenter(NewDesktopPresenter([this](const std::string& url) {
                                 (void)opened_.Send(url);
                                 return base::Error();
                               }))});
    auto [run, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The task holds its own reference to the notifier, so the object outlives Dispatch.
    dispatcher_ = base::Go([n = notifier_, run] { n->Dispatch(run); });
  }
  void Send(Notification n) { ASSERT_FALSE(notifier_->Submit(ctx_, std::move(n))); }

  // Declared before notifier_, and so destroyed after it: the notifier is given a pointer to this
  // clock.
  base::FakeClock clock_;
  std::unique_ptr<Recorder> recorder_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<SignallingHandler> log_ = std::make_shared<SignallingHandler>();
  base::Chan<std::string> opened_ = base::MakeChan<std::string>(4);
  // One deadline for the whole test, counted from the fixture's construction, so a notification
  // that never arrives fails the test instead of hanging it.
  base::Context ctx_ = base::WithTimeout(base::Background(), std::chrono::seconds(40)).first;
  base::CancelFunc cancel_;
  base::Task dispatcher_;
};

TEST_F(DesktopNotificationsTest, TheServiceGetsTheTextAndARepeatWithinAnHourIsDropped) {
  StartRecorder({"body", "actions"});
  StartNotifier();
  Notification n{.Title = "Service quota exceeded", .Message = "Your free minutes are used up \"today\" \\ <b>",
                 .MinBetween = {hours(1)}};
  Send(n);
  // The sends fall at 0, 1 and 121 minutes. With a one-hour MinBetween the second is dropped, and
  // the third is shown.
  clock_.Advance(minutes(1));
  Send(n);
  clock_.Advance(hours(2));
  Send(n);
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 2));
  // An end marker: had the repeat been shown too, there would be four notifications, not three
  // with this one last.
  Send({.Title = "last"});
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 3));
  auto got = recorder_->Notifications();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].app_name, "Quorvane Desktop");
  EXPECT_EQ(got[0].summary, "Service quota exceeded");
  // This service doesn't announce "body-markup", so quotes, backslash and tag arrive unescaped.
  EXPECT_EQ(got[0].body, "Your free minutes are used up \"today\" \\ <b>");
  EXPECT_EQ(got[0].app_icon, "/tmp/qxc-notification.png");
  EXPECT_TRUE(got[0].actions.empty());
  EXPECT_EQ(got[1].summary, "Service quota exceeded") << "the one two hours later";
  EXPECT_EQ(got[2].summary, "last");
}

TEST_F(DesktopNotificationsTest, AButtonOpensItsAddressWhenPressed) {
  StartRecorder({"body", "actions"});
  StartNotifier();
  Send({.Title = "Trial", .Message = "Upgrade now", .Cta = {.Label = "Upgrade", .Url = "https://app.quorvane.test/b"}});
  // Once the next one arrives, the first showing has its id back.
  Send({.Title = "next"});
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 2));
  Received got = recorder_->Notifications()[0];
  EXPECT_EQ(got.body, "Upgrade now");
  // Actions travel as a flat list of key and label pairs; "open" is the key the presenter's
  // callback compares against.
  EXPECT_EQ(got.actions, (std::vector<std::string>{"open", "Upgrade"}));

  // The signal comes in on the default loop, whose callback starts a task that calls the fixture's
  // opener, which fills opened_.
  recorder_->InvokeAction(got.id, "open");
  std::string url;
  // If the deadline wins, url stays empty and the check below fails.
  base::Select(base::OnRecv(opened_, [&](std::string u) { url = u; }), base::OnDone(ctx_));
  EXPECT_EQ(url, "https://app.quorvane.test/b");
}

// A service that reads markup gets the text escaped, so a server-sent
// message cannot add a link of its own; one without markup gets it as is.
TEST_F(DesktopNotificationsTest, MarkupInAMessageReachesAMarkupServiceAsText) {
  const std::string message = "Renew <a href=\"http://evil.test/\">here</a> & <b>now</b>";
  StartRecorder({"body", "body-markup", "body-hyperlinks"});
  StartNotifier();
  Send({.Title = "Trial", .Message = message});
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 1));
  EXPECT_EQ(recorder_->Notifications()[0].body,
            "Renew &lt;a href=&quot;http://evil.test/&quot;&gt;here&lt;/a&gt; &amp; &lt;b&gt;now&lt;/b&gt;");
}

// Show refuses the labelled notification before creating it, so the service receives just the
// second attempt, with the address appended to the message after a space.
TEST_F(DesktopNotificationsTest, AServiceWithoutButtonsGetsTheAddressAsText) {
  StartRecorder({"body"});
  StartNotifier();
  Send({.Title = "Trial", .Message = "Upgrade now", .Cta = {.Label = "Upgrade", .Url = "https://app.quorvane.test/b"}});
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 1));
  Received got = recorder_->Notifications()[0];
  EXPECT_EQ(got.body, "Upgrade now https://app.quorvane.test/b");
  EXPECT_TRUE(got.actions.empty());
}

TEST_F(DesktopNotificationsTest, WithoutAServiceTheFallbackIsLoggedAndTheQueueGoesOn) {
  StartNotifier();  // nobody owns the service's name on this bus
  Send({.Title = "Held", .Message = "Container kept", .Cta = {.Label = "Open", .Url = "https://x.test/"}});
  Send({.Title = "Second", .Message = "also lost"});
  // Both went through both ways of showing; the last line says so.
  while (log_->Records().size() < 4) {
    // Index 0 is the receive case, anything else the deadline. The loop counts stored records, not
    // signals.
    ASSERT_EQ(base::Select(base::OnRecv(log_->logged), base::OnDone(ctx_)), 0) << "not logged in time";
  }
  auto records = log_->Records();
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].message, "Cannot show notification");
    // Each notification logs a pair: Warn for the first attempt, Info for the fallback. Records 0
    // and 1 belong to "Held", 2 and 3 to "Second".
    EXPECT_EQ(records[i].level, i % 2 == 0 ? logs::Level::Warn : logs::Level::Info);
  }
  EXPECT_EQ(logs::Find(records[1], "message")->Text(), "Container kept https://x.test/");
  EXPECT_EQ(logs::Find(records[3], "title")->Text(), "Second");

  // A service that appears later gets the next one.
  StartRecorder({"body", "actions"});
  // The same notifier and dispatcher are still in use. "Third" being first in the recorder shows
  // that the two lost ones are not sent again.
  Send({.Title = "Third"});
  ASSERT_FALSE(recorder_->WaitFor(ctx_, 1));
  EXPECT_EQ(recorder_->Notifications()[0].summary, "Third");
}

}  // namespace
}  // namespace desktop::ui::notifier
