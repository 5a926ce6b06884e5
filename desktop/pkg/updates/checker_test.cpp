/*
 * Tests version ordering, the update decision, the checker's fetch loop and the download page
 * binding. In CheckerTest the fetches run on the checker's own task against a local HTTP server,
 * and a listener passes each result into the changes channel for the test to receive. A fake clock
 * decides when the 24 hours are over, while real 25 ms waits pace the repeated triggers. Tests set
 * the server's answer before they cause a fetch, then look at the reported value, the checker's
 * state or the recorded log.
 */
#include "desktop/pkg/updates/checker.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"
#include "base/http/handler.h"
#include "testing/httptest/testserver.h"

namespace desktop::updates {
namespace {

using namespace std::chrono_literals;

TEST(StrictSemVer, PrecedenceFollowsTheStandard) {
  // The standard's own ordered list, and a few of our own around it.
  std::vector<std::string> ordered = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                      "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  // Each version is compared with its neighbour in both directions, so a Compare that isn't
  // antisymmetric fails too.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = ParseStrictSemVer(ordered[i]), b = ParseStrictSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(Compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(Compare(*b, *a), 0);
  }
  // Build metadata is checked while parsing but not kept in SemVer, so these two compare equal.
  EXPECT_EQ(Compare(*ParseStrictSemVer("1.0.0+build.1"), *ParseStrictSemVer("1.0.0+build.2")), 0);
  // Among these, 1.25 has two parts instead of three, 1.2.3-01 has a leading zero in a numeric
  // identifier, and 1.2.3-a..b has an empty identifier in the middle.
  for (const char* bad : {"1.25", "01.25.0", "v1.25.0", "1.25.0.1", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "",
                          " 1.2.3", "1.2.3-a..b", "1.2.x"}) {
    EXPECT_FALSE(ParseStrictSemVer(bad)) << bad;
  }
}

TEST(IsUpdate, OnlyAStrictlyNewerOfficialBuildCounts) {
  struct Case {
    std::string mode, current, latest;
    bool want;
  };
  // The release candidates show both sides of precedence: 1.25.0-rc.1 beats 1.24.0 on the minor
  // number before pre-releases matter, while 1.24.0-rc.1 ranks below 1.24.0 itself.
  for (const auto& c : std::vector<Case>{
           {"desktop", "1.24.0", "1.25.0", true},
           {"desktop", "1.24.0", "1.24.1", true},
           {"desktop", "1.24.0", "1.25.0-rc.1", true},
           {"desktop", "1.24.0", "1.24.0", false},
           {"desktop", "1.24.0", "1.23.9", false},
           {"desktop", "1.24.0", "1.24.0-rc.1", false},
           {"desktop", "1.24.0", "1.25", false},
           {"desktop", "1.24.0", "01.25.0", false},
           {"desktop", "1.24.0", "v1.25.0", false},
           {"desktop", "1.24.0", "", false},
           {"desktop", "1.24.0-dev", "9.0.0", false},  // a pre-release build never reports one
           {"devel", "1.24.0", "9.0.0", false},
       }) {
    EXPECT_EQ(IsUpdate(c.mode, c.current, c.latest), c.want) << c.mode << " " << c.current << " -> " << c.latest;
  }
}

// A stand-in versions endpoint whose answer the test sets, remembering the
// query of every request.
struct VersionsEndpoint {
  std::mutex mu;  // guards status, body, queries
  int status = 200;
  std::string body = R"({"latest":"1.24.0"})";
  std::vector<std::string> queries;
  // Declared last and so destroyed first, while the mutex and the answer its handler uses still
  // exist.
  std::unique_ptr<testing::httptest::TestServer> srv;

  VersionsEndpoint() {
    auto s = testing::httptest::TestServer::StartTCP(base::http::MakeHandler(
        [this](base::http::ResponseWriter& w, base::http::Request& r) {
          // Requests are handled apart from the test's own task, so the answer is read and the
          // query recorded under the same lock that Answer and LastQuery take.
          std::lock_guard lock(mu);
          queries.push_back(r.url.raw_query);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          w.Write(body).error().Ignore();
        }));
    EXPECT_TRUE(s.ok());
    srv = std::move(*s);
  }
  void Answer(int st, std::string b) {
    std::lock_guard lock(mu);
    status = st;
    body = std::move(b);
  }
  std::string LastQuery() {
    std::lock_guard lock(mu);
    // The marker tells "no request yet" apart from a request with an empty query.
    return queries.empty() ? "<none>" : queries.back();
  }
  std::string URL() const { return srv->URL() + "/api/versions"; }
};

class RecordingBinding : public Binding {
 public:
  void CheckForUpdates() override { checks++; }
  void SetFeedURL(std::string url) override {
    std::lock_guard lock(mu);
    feed = std::move(url);
  }
  std::string FeedURL() const override {
    std::lock_guard lock(mu);
    return feed;
  }
  std::atomic<int> checks{0};
  mutable std::mutex mu;  // guards feed
  std::string feed;
};

class CheckerTest : public ::testing::Test {
 protected:
  void Start(std::string channel = "", std::string appcast = "") {
    CheckerOptions opts{.clock = &clock, .current = "1.24.0", .mode = "desktop", .binding = binding};
    checker = NewChecker(ctx, agent::logs::Slog(rec), endpoint.URL(), appcast, std::move(channel), opts);
    // Registering after creation misses nothing: the checker doesn't fetch until it is triggered
    // or the fake clock moves.
    checker->OnChange([this](bool available) { changes.TrySend(available); });
    // Waits until the checker's timer is on the fake clock. An Advance made before that would not
    // count towards the timer's 24 hours.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
  // Triggers until a fetch has reported (a trigger is dropped while the
  // task is not yet waiting), and gives what it reported.
  bool TriggerAndWait() {
    // Gives up after 400 rounds of 25 ms, about 10 seconds of real time.
    for (int i = 0; i < 400; ++i) {
      checker->Trigger();
      std::optional<bool> got;
      // The pause uses the real clock because the fake one stands still unless a test advances it.
      base::Select(base::OnRecv(changes, [&](bool v) { got = v; }), base::OnRecv(base::RealClock().After(25ms)));
      if (got) return *got;
    }
    ADD_FAILURE() << "no fetch happened";
    return false;
  }
  void TearDown() override {
    // The context must end first, or Done would never close. Waiting for it keeps the fixture
    // alive while the listener, which captured this, can still run.
    cancel();
    if (checker) checker->Done().Recv();
  }

  VersionsEndpoint endpoint;
  base::FakeClock clock;
  std::shared_ptr<agent::logs::RecordingHandler> rec = std::make_shared<agent::logs::RecordingHandler>();
  std::shared_ptr<RecordingBinding> binding = std::make_shared<RecordingBinding>();
  base::Chan<bool> changes = base::MakeChan<bool>(16);
  std::pair<base::Context, base::CancelFunc> ctx_cancel = base::WithCancel(base::Background());
  // These references point into ctx_cancel, so the pair has to be declared, and thereby
  // initialised, before them.
  base::Context& ctx = ctx_cancel.first;
  base::CancelFunc& cancel = ctx_cancel.second;
  std::shared_ptr<Checker> checker;
};

TEST_F(CheckerTest, ANewerVersionShowsAnEqualOrOlderOneDoesNot) {
  Start();
  EXPECT_FALSE(checker->UpdateAvailable()) << "no fetch at creation";
  struct Case {
    std::string latest;
    bool want;
  };
  // The order matters: 1.24.0 comes right after 1.25.0, so its false shows that a new result
  // replaces an earlier update. Latest() must follow even down to 1.23.9.
  for (const auto& c : std::vector<Case>{{"1.25.0", true}, {"1.24.0", false}, {"1.23.9", false}, {"1.24.1", true}}) {
    endpoint.Answer(200, R"({"latest":")" + c.latest + R"("})");
    EXPECT_EQ(TriggerAndWait(), c.want) << c.latest;
    EXPECT_EQ(checker->UpdateAvailable(), c.want) << c.latest;
    EXPECT_EQ(checker->Latest(), c.latest);
  }
  EXPECT_EQ(endpoint.LastQuery(), "") << "no channel, no query";
}

TEST_F(CheckerTest, AMalformedVersionLogsAWarningAndIsNoUpdate) {
  Start();
  for (const char* bad : {"1.25", "01.25.0", "v1.25.0"}) {
    // Cleared for each version, so a warning left by the previous one can't satisfy the check
    // below.
    rec->Clear();
    endpoint.Answer(200, std::string(R"({"latest":")") + bad + R"("})");
    EXPECT_FALSE(TriggerAndWait()) << bad;
    bool warned = false;
    for (const auto& r : rec->Records()) {
      warned |= r.level == agent::logs::Level::Warn &&
                r.message == "Ignoring latest version that is not a semantic version";
    }
    EXPECT_TRUE(warned) << bad;
  }
}

TEST_F(CheckerTest, AFailedFetchClearsAnEarlierUpdate) {
  Start("beta");
  endpoint.Answer(200, R"({"latest":"1.25.0"})");
  ASSERT_TRUE(TriggerAndWait());
  EXPECT_EQ(endpoint.LastQuery(), "channel=beta");
  // The two failures take different paths: 404 is refused for its status although its body is
  // valid JSON, and the 200 answer fails in decoding.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{{404, "{}"}, {200, "not json"}}) {
    endpoint.Answer(200, R"({"latest":"1.25.0"})");
    // The update is brought back before each failure, so the false that follows can only come from
    // the failed fetch.
    ASSERT_TRUE(TriggerAndWait());
    rec->Clear();
    endpoint.Answer(status, body);
    EXPECT_FALSE(TriggerAndWait()) << status << " " << body;
    EXPECT_EQ(checker->Latest(), "");
    auto msgs = rec->Messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Cannot check new versions"), msgs.end());
  }
}

TEST_F(CheckerTest, ItAsksAgainTwentyFourHoursAfterItsLastWait) {
  Start();
  endpoint.Answer(200, R"({"latest":"1.25.0"})");
  // One second short of the period nothing may be reported; the single second added further down
  // completes the 24 hours and fires the timer.
  clock.Advance(24h - 1s);
  std::optional<bool> early;
  EXPECT_FALSE(changes.TryRecv(&early)) << "no fetch before the period is over";
  clock.Advance(1s);
  auto got = changes.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // The next period starts once that fetch is over.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  endpoint.Answer(200, R"({"latest":"1.24.0"})");
  // Counts in full because the wait above made sure the new timer was already set.
  clock.Advance(24h);
  got = changes.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(CheckerTest, TheAppcastGoesToTheBindingAndTriggerUpdatesAsksIt) {
  Start("", "https://updates.example.invalid/appcast.xml");
  // Holds without any trigger, since NewChecker hands the URL over before it starts the task.
  EXPECT_EQ(binding->FeedURL(), "https://updates.example.invalid/appcast.xml");
  endpoint.Answer(200, R"({"latest":"1.25.0"})");
  // A trigger can be dropped while the task isn't waiting, so the action is repeated. The binding
  // is asked each time, which is why its count is only checked to be at least one.
  for (int i = 0; i < 400 && !checker->UpdateAvailable(); ++i) {
    TriggerUpdates(*checker, binding);
    base::Select(base::OnRecv(changes), base::OnRecv(base::RealClock().After(25ms)));
  }
  EXPECT_TRUE(checker->UpdateAvailable());
  EXPECT_GE(binding->checks.load(), 1);
}

TEST_F(CheckerTest, ATriggerDuringAFetchIsDropped) {
  // The endpoint holds its answer until the test lets it go.
  auto release = base::MakeChan<base::Unit>();
  // Buffered, so a request that arrives while the test isn't receiving is still there for the
  // TryRecv at the end.
  auto arrived = base::MakeChan<base::Unit>(4);
  auto srv = testing::httptest::TestServer::StartTCP(base::http::MakeHandler(
      [&](base::http::ResponseWriter& w, base::http::Request&) {
        // Signalled before blocking, so once the test receives it the checker is known to be
        // inside a fetch.
        arrived.TrySend(base::Unit{});
        release.Recv();
        w.Write(R"({"latest":"1.25.0"})").error().Ignore();
      }));
  ASSERT_TRUE(srv.ok());
  CheckerOptions opts{.clock = &clock, .current = "1.24.0", .mode = "desktop", .binding = binding};
  checker = NewChecker(ctx, agent::logs::Slog(rec), (*srv)->URL() + "/v", "", "", opts);
  checker->OnChange([this](bool available) { changes.TrySend(available); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  bool in_fetch = false;
  for (int i = 0; i < 400 && !in_fetch; ++i) {
    checker->Trigger();
    base::Select(base::OnRecv(arrived, [&] { in_fetch = true; }), base::OnRecv(base::RealClock().After(25ms)));
  }
  ASSERT_TRUE(in_fetch);
  checker->Trigger();  // the task is fetching, not waiting: dropped
  // Lets the one held request finish; its answer carries the newer version that the listener then
  // reports.
  ASSERT_TRUE(release.Send(base::Unit{}).ok());
  auto got = changes.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // The next wait has begun and no second request came.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  std::optional<base::Unit> again;
  EXPECT_FALSE(arrived.TryRecv(&again));
  // The task is ended here, not in TearDown, because the server and both channels are locals of
  // this test and must outlast it. Resetting checker makes TearDown skip its own wait.
  cancel();
  checker->Done().Recv();
  checker.reset();
}

class RecordingOpener : public autostart::Opener {
 public:
  base::Error Open(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
    return base::Error();
  }
  std::mutex mu;  // guards opened
  std::vector<std::string> opened;
};

TEST(DownloadPageBinding, OpensTheDownloadPageAtEachCheck) {
  auto opener = std::make_shared<RecordingOpener>();
  auto b = NewDownloadPageBinding("https://app.example.invalid/download", agent::logs::Slog(), opener);
  EXPECT_EQ(b->FeedURL(), "");
  b->CheckForUpdates();
  b->CheckForUpdates();
  // Two checks give two entries: the binding opens the page each time and doesn't merge repeated
  // requests.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://app.example.invalid/download",
                                                      "https://app.example.invalid/download"}));
}

}  // namespace
}  // namespace desktop::updates
