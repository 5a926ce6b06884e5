/*
 * Runs the exchange chain against a local test cloud and a fake clock, so that requests and waits
 * can both be counted exactly. The fixture points the settings at the cloud's addresses and
 * supplies a delegate that hands out one engine-account token or a chosen error. A test scripts
 * the answers of /velkor/token, calls Token, and then checks the result, the requests the cloud
 * received and the timers the clock handed out. Where retries are expected, Token blocks on the
 * fake clock, so it runs on a second task while the test moves the time.
 */
#include "agent/pkg/token/reauthorized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/profile.h"
#include "base/task.h"
#include "base/timefmt.h"
#include "testing/cloud/cloud.h"

namespace agent::token {
namespace {

using base::json::Value;
using testing::cloud::Answer;
using testing::cloud::ExchangeAnswer;
using testing::cloud::MakeJWT;
using testing::cloud::Role;
using testing::cloud::TestCloud;

// A fake clock that remembers the length of every timer it is asked for.
class WaitRecordingClock : public base::FakeClock {
 public:
  // The length is stored before the base class makes the timer, so a test that has seen the waiter
  // through BlockUntilWaiters finds its length at the back of Waits().
  std::unique_ptr<base::Timer> NewTimer(base::Duration d) override {
    {
      // The inner block ends the lock early: the base class is not called with mu_ held.
      std::lock_guard<std::mutex> lk(mu_);
      waits_.push_back(d);
    }
    return FakeClock::NewTimer(d);
  }
  // Gives a copy made under the lock, because the task running Token may still be adding waits.
  std::vector<base::Duration> Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> waits_;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    settings = DefaultSettings();
    settings.auth_url = cloud->AuthURL();
    settings.web_url = cloud->WebURL();
    settings.api_url = cloud->APIURL();
    settings.clock = &clock;
    // A fixed jitter makes the waits predictable: with a maximum of 100 ms it adds exactly 50 ms.
    settings.jitter = [](base::Duration max) { return max / 2; };
    // The subject is what the first test looks for in the profile of the cloud token.
    hub_token = MakeJWT(Value(Value::Object{{"sub", Value("hub|jo")}}));
    cloud->AddHubToken(hub_token);
    delegate = oauth2::TokenSourceFunc([this](const base::Context&) -> base::Result<oauth2::Token> {
      // Counted before the error check, so failed calls count as well.
      ++delegate_calls;
      // A default-constructed error means no failure; a test sets delegate_error before it calls
      // Token.
      if (delegate_error) return delegate_error;
      return oauth2::Token{.AccessToken = hub_token};
    });
  }

  std::vector<testing::cloud::Received> Exchanges() { return cloud->Requests(Role::kAPI, "/velkor/token"); }

  // Runs Token on a task of its own while the test moves the fake clock
  // through each wait between tries.
  base::Result<oauth2::Token> TokenThroughWaits(const TokenSourcePtr& src, size_t waits) {
    // Filled in by the other task, and read only after t.Wait().
    std::optional<base::Result<oauth2::Token>> got;
    base::Task t = base::Go([&] { got.emplace(src->Token(base::Background())); });
    // waits must match the timers the call really asks for: with too few, nobody moves the clock
    // and t.Wait() does not return.
    for (size_t i = 0; i < waits; ++i) {
      EXPECT_TRUE(clock.BlockUntilWaiters(1)) << "wait " << i;
      // Advancing by the newest wait brings the clock exactly to the end of the pause the call is
      // in.
      clock.Advance(clock.Waits().back());
    }
    t.Wait();
    return std::move(*got);
  }

  std::unique_ptr<TestCloud> cloud;
  WaitRecordingClock clock;
  Settings settings;
  std::string hub_token;
  // Atomic because the delegate runs on whichever task calls Token, which may be the one started
  // by TokenThroughWaits.
  std::atomic<int> delegate_calls{0};
  base::Error delegate_error;
  TokenSourcePtr delegate;
};

TEST_F(ExchangeTest, TradesTheEngineAccountTokenAndServesTheAnswerUntilItExpires) {
  auto src = NewReauthorizedSource(delegate, settings);
  auto t = src->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();

  auto sent = Exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer " + hub_token);
  EXPECT_FALSE(sent[0].header.Get("User-Agent").empty());
  ASSERT_EQ(cloud->ExchangedAccessTokens().size(), 1u);
  EXPECT_EQ(t->AccessToken, cloud->ExchangedAccessTokens()[0]);
  // The zero time stands for a token without expiry, so this shows that the answer's expiry was
  // read.
  EXPECT_NE(t->Expiry, base::Time{});
  // No profile in the answer: the cloud token's claims give it.
  EXPECT_EQ(GetProfile(*t).first.Sub, "hub|jo");

  // The clock has not moved, so the reuse layer answers and the request count stays at one.
  auto again = src->Token(base::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AccessToken, t->AccessToken);
  EXPECT_EQ(Exchanges().size(), 1u);

  // Five seconds before its expiry the token is already too old for the reuse layer, so the next
  // call makes a second exchange instead of serving it.
  clock.Advance(t->Expiry - clock.Now() - std::chrono::seconds(5));
  auto renewed = src->Token(base::Background());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(Exchanges().size(), 2u);
  EXPECT_NE(renewed->AccessToken, t->AccessToken);
}

TEST_F(ExchangeTest, AnAnswerWithoutExpiryIsServedForEver) {
  // With nullopt the answer carries no expiry, which must come out as the zero time and not as a
  // token that has already expired.
  cloud->SetExchangeAnswer(ExchangeAnswer{.expires_in = std::nullopt});
  auto src = NewReauthorizedSource(delegate, settings);
  auto t = src->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Expiry, base::Time{});
  clock.Advance(std::chrono::hours(24 * 365 * 10));
  ASSERT_TRUE(src->Token(base::Background()).ok());
  EXPECT_EQ(Exchanges().size(), 1u);
}

TEST_F(ExchangeTest, TheAnswersProfileIsKeptWhenItHasASubject) {
  // The answer's profile has another subject than the delegate's token ("qxc|77", not "hub|jo"),
  // so the check can tell which of the two was used.
  cloud->SetExchangeAnswer(ExchangeAnswer{
      .profile_json = R"({"sub":"qxc|77","account_type":"user","org_id":"org-5","auth_type":"custom"})"});
  auto t = NewReauthorizedSource(delegate, settings)->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto [profile, ok] = GetProfile(*t);
  EXPECT_TRUE(ok);
  EXPECT_EQ(profile.Sub, "qxc|77");
  EXPECT_EQ(profile.OrgID, "org-5");
  EXPECT_EQ(profile.AuthType, "custom");
}

TEST_F(ExchangeTest, ARejectionIsPermanentAtTheFirstTry) {
  for (int status : {400, 401, 403}) {
    SCOPED_TRACE(status);
    // The cloud keeps its requests across the loop, so each status is measured against the count
    // before it.
    size_t before = Exchanges().size();
    // A new source is built for each status below, so nothing is carried over from the previous
    // one.
    cloud->Script(Role::kAPI, "/velkor/token", {{.status = status, .body = R"({"message":"no"})"}});
    auto t = NewReauthorizedSource(delegate, settings)->Token(base::Background());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(Exchanges().size(), before + 1);
    EXPECT_TRUE(IsPermanentAuthorizationError(t.error()));
    EXPECT_EQ(t.error().Message(),
              "permanent authorization error: token rejected with status: " + std::to_string(status));
  }
  // Holds for all three statuses together: a rejection does not even ask for a timer.
  EXPECT_TRUE(clock.Waits().empty());
}

TEST_F(ExchangeTest, ThreeServerErrorsAreTransientNotASignOut) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  // The logger is process-wide. It is put back right after the call and before the first ASSERT,
  // which could leave the test early and keep the recorder installed for later tests.
  logs::SetLogger(logs::Slog(rec));
  cloud->Script(Role::kAPI, "/velkor/token", {{.status = 503}, {.status = 503}, {.status = 503}});
  // Three tries have two waits between them; none follows the last.
  auto t = TokenThroughWaits(NewReauthorizedSource(delegate, settings), 2);
  logs::SetLogger(logs::DefaultLogger());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(Exchanges().size(), 3u);
  // 100 ms, then 200 ms, each with half of the 100 ms jitter here.
  EXPECT_EQ(clock.Waits(),
            (std::vector<base::Duration>{std::chrono::milliseconds(150), std::chrono::milliseconds(250)}));
  EXPECT_TRUE(IsTransportError(t.error())) << t.error().Message();
  EXPECT_FALSE(IsPermanentAuthorizationError(t.error()));
  EXPECT_EQ(t.error().Message(), "token exchange: unexpected status: 503");

  std::vector<int64_t> attempts;
  for (const auto& r : rec->Records()) {
    // Other code may log through the same handler, so only the records of failed tries are looked
    // at.
    if (r.message != "Error reauthorizing token") continue;
    // The number may have been logged as signed or unsigned; both are brought to int64_t for the
    // comparison.
    if (auto a = logs::Find(r, "attempt")) attempts.push_back(a->kind() == logs::Value::Kind::kInt
                                                                  ? a->int64()
                                                                  : static_cast<int64_t>(a->uint64()));
    auto source = logs::Find(r, "source");
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->Text().empty());
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(ExchangeTest, AServerErrorThenAnAnswerSucceeds) {
  // Only the first request is scripted; the second gets the test cloud's ordinary answer.
  cloud->Script(Role::kAPI, "/velkor/token", {{.status = 502}});
  auto t = TokenThroughWaits(NewReauthorizedSource(delegate, settings), 1);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(Exchanges().size(), 2u);
  EXPECT_EQ(t->AccessToken, cloud->ExchangedAccessTokens().back());
}

TEST_F(ExchangeTest, ADelegateFailureIsTriedThreeTimesAndKeepsItsKind) {
  // Wrapped as a real source might return it, to show that base::Is still finds the inner error
  // after the exchange has added its own text.
  delegate_error = base::Wrap(ErrNoTokenInStore(), "velkor token source");
  auto t = TokenThroughWaits(NewReauthorizedSource(delegate, settings), 2);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(delegate_calls.load(), 3);
  // The delegate is asked while the request is being authorized, so its failure stops each try
  // before anything is sent.
  EXPECT_TRUE(Exchanges().empty());
  EXPECT_TRUE(base::Is(t.error(), ErrNoTokenInStore())) << t.error().Message();
  EXPECT_NE(t.error().Message().find("authorize request: velkor token source: no token found"), std::string::npos)
      << t.error().Message();
}

TEST_F(ExchangeTest, AnUnreadableAnswerIsTriedAgain) {
  // Two ways to be unreadable: a body that is not JSON, and JSON whose expiry is not a time. Each
  // costs one try, and the third gets an ordinary answer.
  cloud->Script(Role::kAPI, "/velkor/token", {{.body = "not json"}, {.body = R"({"expiry":"yesterday"})"}});
  auto t = TokenThroughWaits(NewReauthorizedSource(delegate, settings), 2);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(Exchanges().size(), 3u);
}

TEST_F(ExchangeTest, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Token is called, so the chain must notice it ahead of the first try: not even
  // the delegate is asked.
  cancel();
  auto t = NewReauthorizedSource(delegate, settings)->Token(ctx);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled()));
  EXPECT_TRUE(Exchanges().empty());
  EXPECT_EQ(delegate_calls.load(), 0);
}

}  // namespace
}  // namespace agent::token
