/*
 * Runs the local token source against a fake cloud, a fake desktop backend on a real unix socket,
 * a temporary home folder and a fake clock. The fixture points HOME, the CLI configuration folder
 * and the settings at these, and each test then stores logins or scripts backend answers before it
 * builds a source. Results are judged by the returned token, by the requests the fakes recorded
 * and by captured log messages. HOME, the configuration folder and the logger are shared by the
 * whole process, so they are put back after use. The last two tests need no fixture and check the
 * search path and the expiry parser directly.
 */
#include "agent/pkg/token/velkor_local.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/profile.h"
#include "agent/pkg/token/reauthorized.h"
#include "agent/pkg/version/version.h"
#include "base/encoding.h"
#include "base/json/codec.h"
#include "base/task.h"
#include "engine/cli/config/config.h"
#include "testing/cloud/cloud.h"
#include "testing/cloud/desktop_backend.h"
#include "testing/support/tempdir.h"

namespace agent::token {
namespace {

using base::json::Value;
using testing::cloud::Answer;
using testing::cloud::FakeDesktopBackend;
using testing::cloud::MakeJWT;
using testing::cloud::Role;
using testing::cloud::TestCloud;

// The closing slash makes the two cache keys differ: ".../v1/access-token" and
// ".../v1//access-token".
constexpr const char* kIndex = "https://index.test.example/v1/";

// Replaces the process-wide logger while it lives. The destructor installs the default logger and
// not the previous one, so two captures should not be nested.
class LogCapture {
 public:
  LogCapture() : rec(std::make_shared<logs::RecordingHandler>()) { logs::SetLogger(logs::Slog(rec)); }
  ~LogCapture() { logs::SetLogger(logs::DefaultLogger()); }
  size_t Count(const std::string& message) const {
    auto m = rec->Messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }
  std::shared_ptr<logs::RecordingHandler> rec;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A config.json "auths" entry for a login.
Value Entry(const std::string& user, const std::string& password, const std::string& identity = "") {
  Value v;
  // The CLI's format is the base64 of "user:password", here for example of "jo:pw".
  v["auth"] = base::Base64Encode(user + ":" + password);
  if (!identity.empty()) v["identitytoken"] = identity;
  return v;
}

// Holds the fakes and the environment for one test. Configuration must be written and HOME settled
// before a source is made, because the source takes in both when it is built.
class VelkorLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Keeps a missing HOME apart from an empty one, so that TearDown can unset it again.
    old_home = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    // NewAuth loads the default configuration, so this folder must be the one WriteAuths writes
    // to.
    engine::cli::config::SetDir(home.Path(".velkor"));
    auto c = TestCloud::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cloud = std::move(*c);
    settings = DefaultSettings();
    settings.auth_url = cloud->AuthURL();
    settings.web_url = cloud->WebURL();
    settings.api_url = cloud->APIURL();
    settings.hub_url = cloud->HubURL();
    settings.index_url = kIndex;
    settings.clock = &clock;
    hub_claims["sub"] = "hub|jo";
    // The profile claims sit under the hub's URL, the same value that settings.hub_url passes to
    // the profile parser.
    hub_claims[cloud->HubURL()] = Value(Value::Object{{"uuid", Value("u-1")}, {"username", Value("jo")},
                                                      {"email", Value("jo@example.com")}});
  }
  void TearDown() override {
    backend.reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
    engine::cli::config::detail::ResetDir();
  }

  void WriteAuths(const Value& auths) {
    Value cfg;
    cfg["auths"] = auths;
    auto text = base::json::Marshal(cfg);
    home.Write(".velkor/config.json", *text);
  }
  // A hub login for "jo" in the CLI configuration that the hub accepts.
  void HubLogin() {
    Value auths;
    auths[kIndex] = Entry("jo", "pw");
    WriteAuths(auths);
    cloud->AddHubLogin("jo", "pw", hub_claims);
  }
  void StartBackend() {
    // The same path that BackendSocketPath derives, since SetUp made this folder HOME.
    auto b = FakeDesktopBackend::Start(home.path() + kBackendSocketPath);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    backend = std::move(*b);
  }
  std::string HubJWT(base::Duration valid_for) {
    Value claims = hub_claims;
    // The claim holds whole seconds, so a fraction in the clock's time is cut off.
    claims["exp"] = std::chrono::duration_cast<std::chrono::seconds>(
                        (clock.Now() + valid_for).time_since_epoch()).count();
    return MakeJWT(claims);
  }
  // Counts from the start of the fake cloud, so tests that loop over cases compare it with an
  // earlier count.
  size_t HubRequests() { return cloud->Requests(Role::kHub, "/v2/auth/token").size(); }

  // Declared first and so destroyed last, after the backend whose socket lies inside it.
  testing::support::TempDir home{"velkor_local_test"};
  std::optional<std::string> old_home;
  std::unique_ptr<TestCloud> cloud;
  std::unique_ptr<FakeDesktopBackend> backend;
  // The settings carry a pointer to this clock and the sources refer to it, so it has to outlive
  // them.
  base::FakeClock clock;
  Settings settings;
  Value hub_claims;
};

TEST_F(VelkorLocalTest, ASignedInBackendGivesTheTokenAndTheHubIsNotAsked) {
  // A working hub login is stored on purpose: falling back would succeed, so the zero hub requests
  // below show that the backend's token was used.
  HubLogin();
  StartBackend();
  const std::string jwt = HubJWT(std::chrono::hours(1));
  // The blanks and the capital letter exercise the trimming and the accepted spellings.
  backend->SetLoggedIn(" True\n");
  backend->SetToken(Quoted(jwt));

  auto t = NewVelkorLocalSource(settings)->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, jwt);
  // Cut to whole seconds because the expiry comes from the exp claim.
  EXPECT_EQ(t->Expiry, std::chrono::time_point_cast<std::chrono::seconds>(clock.Now() + std::chrono::hours(1)));
  EXPECT_EQ(t->RefreshToken, "");
  EXPECT_EQ(HubRequests(), 0u);
  // The order matters too: the token is requested only after the sign-in answer.
  EXPECT_EQ(backend->Paths(), (std::vector<std::string>{"/registry/is-logged-in", "/registry/token"}));
  for (const auto& r : backend->Requests()) EXPECT_EQ(r.header.Get("User-Agent"), version::UserAgent());
  auto [profile, ok] = GetProfile(*t);
  EXPECT_TRUE(ok);
  EXPECT_EQ(profile.Sub, "hub|jo");
  EXPECT_EQ(profile.AuthType, "custom");
  EXPECT_EQ(profile.Name, "jo");
}

// The cases break the backend at successive points: no connection, an unreadable or negative
// sign-in answer, and a token that is refused or does not decode. Each must lead to exactly one
// hub login and one matching log line.
TEST_F(VelkorLocalTest, ABackendThatCannotHelpSendsUsToTheHub) {
  struct Case {
    std::string name;
    bool listening = true;
    std::string logged_in;
    // Empty where the sign-in step already ends the backend's part and the token is not requested.
    std::vector<Answer> token;  // scripted answers of /registry/token
    std::string logged;
  } cases[] = {
      {"not a truth value", true, "yes", {}, "Failed to get logged in status from Velkor Desktop"},
      {"signed out", true, "False", {}, "Not logged in to Velkor Desktop"},
      {"no token", true, "1", {{.status = 404, .body = "no"}}, "Failed to get user info from Velkor Desktop"},
      {"token not JSON", true, "t", {{.body = "plain"}}, "Failed to get user info from Velkor Desktop"},
      {"not running", false, "", {}, "Failed to get logged in status from Velkor Desktop"},
  };
  HubLogin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logged;
    // The previous backend has to go before the next one takes the same socket path. In the "not
    // running" case this leaves nobody listening.
    backend.reset();
    if (c.listening) {
      StartBackend();
      backend->SetLoggedIn(c.logged_in);
      backend->Script("/registry/token", c.token);
    }
    size_t before = HubRequests();
    auto t = NewVelkorLocalSource(settings)->Token(base::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(HubRequests(), before + 1);
    EXPECT_EQ(t->AccessToken, cloud->IssuedHubTokens().back());
    EXPECT_EQ(logged.Count(c.logged), 1u);
    EXPECT_EQ(logged.Count("Obtained token from Velkor auth"), 1u);
  }
}

// The cases lie on both sides of the 5-second margin and cover both key spellings. A cut-off
// fraction takes less than a second from the expiry, so 6 seconds still leaves more than 5.
TEST_F(VelkorLocalTest, ACachedHubTokenIsUsedOnlyWithMoreThanFiveSecondsLeft) {
  struct Case {
    std::string key;
    base::Duration left;
    bool used;
  } cases[] = {
      {std::string(kIndex) + "access-token", std::chrono::seconds(4), false},
      {std::string(kIndex) + "access-token", std::chrono::seconds(6), true},
      {std::string(kIndex) + "/access-token", std::chrono::seconds(6), true},
  };
  cloud->AddHubLogin("jo", "pw", hub_claims);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.left.count()));
    const std::string cached = HubJWT(c.left);
    Value auths;
    auths[kIndex] = Entry("jo", "pw");
    // A cached access token is stored as the password of its own entry, next to the login entry it
    // came from.
    auths[c.key] = Entry("jo", cached);
    WriteAuths(auths);
    size_t before = HubRequests();
    // A new source is needed in each round, because the configuration is read once when the Auth
    // is made.
    auto t = NewVelkorLocalSource(settings)->Token(base::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->AccessToken == cached, c.used);
    EXPECT_EQ(HubRequests(), before + (c.used ? 0 : 1));
  }
}

TEST_F(VelkorLocalTest, TheHubLoginSendsTheIdentityTokenBeforeThePassword) {
  struct Case {
    std::string identity;
    std::string secret;
  } cases[] = {{"", "pw"}, {"idt-1", "idt-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    Value auths;
    // The password stays "pw" in both cases, so a request carrying "idt-1" shows that the identity
    // token takes precedence.
    auths[kIndex] = Entry("jo", "pw", c.identity);
    WriteAuths(auths);
    cloud->AddHubLogin("jo", c.secret, hub_claims);
    auto t = NewVelkorLocalSource(settings)->Token(base::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto sent = cloud->Requests(Role::kHub, "/v2/auth/token").back();
    Value body;
    ASSERT_FALSE(base::json::Unmarshal(sent.body, &body));
    EXPECT_EQ(body, Value(Value::Object{{"identifier", Value("jo")}, {"secret", Value(c.secret)}}));
    EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(sent.header.Get("User-Agent"), version::UserAgent());
  }
}

// Both failures must carry the source's prefix, yet only the missing login may match
// ErrNoTokenInStore. The match has to work through the wrapping.
TEST_F(VelkorLocalTest, HubFailuresAreWrapped) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text_start;
    bool no_token_kind;
  } cases[] = {
      {"no login", [this] { WriteAuths(Value(Value::Object{})); }, "velkor token source: no token found", true},
      {"login refused",
       [this] {
         HubLogin();
         // Replaces the secret the hub accepts for "jo", so the stored "pw" is refused.
         cloud->AddHubLogin("jo", "other", hub_claims);
       },
       "velkor token source: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto t = NewVelkorLocalSource(settings)->Token(base::Background());
    ASSERT_FALSE(t.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(t.error().Message().rfind(c.text_start, 0), 0u) << t.error().Message();
    EXPECT_EQ(base::Is(t.error(), ErrNoTokenInStore()), c.no_token_kind);
  }
}

// No hub login is stored, so success also shows that an opaque backend token is kept and not
// exchanged for a hub one.
TEST_F(VelkorLocalTest, ATokenThatIsNoJWTKeepsTheShortDefaultExpiry) {
  LogCapture logged;
  StartBackend();
  backend->SetLoggedIn("true");
  backend->SetToken(Quoted("opaque-token"));
  auto t = NewVelkorLocalSource(settings)->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "opaque-token");
  // Not cut to seconds, unlike an expiry read from a claim: this is the clock's time plus the
  // 10-second default.
  EXPECT_EQ(t->Expiry, clock.Now() + std::chrono::seconds(10));
  EXPECT_EQ(logged.Count("Failed to parse Velkor token as JWT, using token defaults"), 1u);
}

// Cancels while the request is in flight. The hub hangs, so without the cancellation reaching it
// the call would go on until the client's own timeout.
TEST_F(VelkorLocalTest, TheHubLoginEndsWithTheCallersContext) {
  HubLogin();
  cloud->Script(Role::kHub, "/v2/auth/token", {{.hang = true}});
  // Room for one value together with TrySend means the hub's request callback does not block, even
  // if no one is receiving yet.
  auto arrived = base::MakeChan<base::Unit>(1);
  cloud->SetOnRequest([arrived](const testing::cloud::Received&) { (void)arrived.TrySend(base::Unit{}); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto src = NewVelkorLocalSource(settings);
  std::optional<base::Result<oauth2::Token>> got;
  // got is written by the task and read only after Wait, so it needs no lock.
  base::Task task = base::Go([&] { got.emplace(src->Token(ctx)); });
  (void)arrived.Recv();
  cancel();
  task.Wait();
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled())) << got->error().Message();
}

TEST_F(VelkorLocalTest, WithoutAHomeFolderOnlyTheHubIsAsked) {
  LogCapture logged;
  HubLogin();
  ::unsetenv("HOME");
  // The socket path is worked out here, so HOME must be gone before this call. The stored login is
  // still found because SetDir fixed the configuration folder earlier.
  auto src = NewVelkorLocalSource(settings);
  auto t = src->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(logged.Count("Failed to get Velkor Desktop backend connection path"), 1u);
  // Shows that the source skips an absent backend and does not try one and fail.
  EXPECT_EQ(logged.Count("Failed to get logged in status from Velkor Desktop"), 0u);
  EXPECT_EQ(HubRequests(), 1u);
}

TEST_F(VelkorLocalTest, TheEngineAccountTokenIsExchangedForACloudToken) {
  StartBackend();
  const std::string jwt = HubJWT(std::chrono::hours(1));
  // Registers the token with the fake cloud, as the hub did not issue it through a login in this
  // test.
  cloud->AddHubToken(jwt);
  backend->SetLoggedIn("True");
  backend->SetToken(Quoted(jwt));
  auto src = NewReauthorizedSource(NewVelkorLocalSource(settings), settings);
  auto t = src->Token(base::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto sent = cloud->Requests(Role::kAPI, "/velkor/token");
  // One exchange is expected, authorized by the engine-account token, and its result is what the
  // caller receives.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer " + jwt);
  ASSERT_EQ(cloud->ExchangedAccessTokens().size(), 1u);
  EXPECT_EQ(t->AccessToken, cloud->ExchangedAccessTokens()[0]);
  EXPECT_EQ(GetProfile(*t).first.Sub, "hub|jo");
  EXPECT_EQ(HubRequests(), 0u);
}

// The extension happens during static initialization, so it is already in place when the test body
// runs.
TEST(SearchPathTest, CredentialHelpersInUsrLocalBinAreFound) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string tail = ":/usr/local/bin";
  // Stops the test on a shorter value, for which the subtraction below would wrap around.
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << path;
}

// Separates a missing claim, which gives the epoch, from a claim of the wrong type, which is an
// error. Malformed tokens and payloads that do not decode are errors as well.
TEST(ParseTokenExpiryTest, ReadsTheExpClaimOnly) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<int64_t> want;  // seconds since the epoch; none: an error
  } cases[] = {
      {"exp", MakeJWT(Value(Value::Object{{"exp", Value(1800000000)}, {"sub", Value("x")}})), 1800000000},
      {"no exp", MakeJWT(Value(Value::Object{{"sub", Value("x")}})), 0},
      {"exp as text", MakeJWT(Value(Value::Object{{"exp", Value("soon")}})), std::nullopt},
      {"not a JWT", "opaque", std::nullopt},
      {"claims not JSON", "eyJhbGciOiJub25lIn0.bm90IGpzb24.c2ln", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTokenExpiry(c.token);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, base::Time(std::chrono::seconds(*c.want))) << c.name;
  }
}

}  // namespace
}  // namespace agent::token
