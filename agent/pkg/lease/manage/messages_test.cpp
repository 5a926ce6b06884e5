/*
 * Pins the exact log texts of the messages and checks that carried errors can still be found once
 * a message has passed through actor::Message. The text tests compare Text or FieldText with
 * literal strings, and those that print times first fix the process's zone with LocalZone. The
 * error tests turn messages into errors with AsError and search the resulting chain.
 */
#include "agent/pkg/lease/manage/messages.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "actor/message.h"
#include "agent/pkg/lease/errors.h"
#include "agent/pkg/token/errors.h"
#include "base/timefmt.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

// Sets the process's local zone for one test.
class LocalZone {
 public:
  // TZ belongs to the whole process, so the previous value is kept for the destructor. It is
  // copied into old_ before setenv, which may invalidate the pointer getenv returned. tzset makes
  // the C library take up the new zone.
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // had_ separates a TZ that was unset from one set to an empty string, so each is restored as it
  // was. The second tzset is needed for later tests to see the restored zone.
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The parse result is dereferenced directly, so pass only literals that are valid RFC 3339.
base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(MessageTexts, TimedMessagesInUTC) {
  LocalZone utc("UTC");
  const base::Time ten = At("2026-03-04T10:00:00Z");
  discovery::Datacenter zone{.ID = "z1", .LeaseEndpoint = "e"};
  lease::Lease l{.ID = "w-1"};
  struct Case {
    actor::Message m;
    std::string want;
  };
  // The expected strings also pin edge cases: 2min + 3250ms is 123.25 s and prints as "2m3.25s",
  // whole minutes keep their "0s", a start at 10:00:00.75 loses its fraction, and an empty
  // capability or query leaves a blank before the closing bracket.
  const Case cases[] = {
      {EndpointFound{{ten, 1500ms}, zone}, "{z1 e }, 2026-03-04T10:00:00Z (took 1.5s)"},
      {Obtained{{ten, 123ms}, l}, "{id:w-1}, 2026-03-04T10:00:00Z (took 123ms)"},
      {DiscoveryFailed(base::New("no zones available"), {ten, 2min + 3250ms}),
       "no zones available, 2026-03-04T10:00:00Z (took 2m3.25s)"},
      {ObtainFailed(base::New("boom"), {ten, 3min}, {.ID = "z2", .LeaseEndpoint = "https://l", .Capability = "gpu"}),
       "boom, {z2 https://l gpu}, 2026-03-04T10:00:00Z (took 3m0s)"},
      {Connected{{ten, 25min}, true, nullptr}, "diagnosis:true, 2026-03-04T10:00:00Z (took 25m0s)"},
      // Not measured: the zero time.
      {ConnectionFailed(base::New("registry proxy creation: bad url")),
       "registry proxy creation: bad url, 0001-01-01T00:00:00Z (took 0s)"},
      {HttpActivityStarted{.id = "u", .diagnosis = false, .method = "GET", .path = "/containers/json",
                           .started = At("2026-03-04T10:00:00.75Z")},
       "{(false) [GET /containers/json ], started:2026-03-04T10:00:00Z}"},
      {HttpActivityStarted{.diagnosis = true, .method = "POST", .path = "/build", .query = "t=x&q=1",
                           .started = ten},
       "{(true) [POST /build t=x&q=1], started:2026-03-04T10:00:00Z}"},
      {PortActivityStarted{.id = 1, .port = 8080, .started = ten}, "{id:1, 8080, started:2026-03-04T10:00:00Z}"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT: it leaves the test when a message has no text, before the next
    // line dereferences it.
    ASSERT_TRUE(c.m.Text()) << c.m.Name();
    EXPECT_EQ(*c.m.Text(), c.want) << c.m.Name();
  }
}

TEST(MessageTexts, TimesCarryTheLocalOffset) {
  // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC, and 10:00Z prints as
  // 11:00+01:00. It names no summer time, so the offset is the same on every date.
  LocalZone cet("CET-1");
  EXPECT_EQ(WithTime({At("2026-03-04T10:00:00Z"), 1500ms}).String(), "2026-03-04T11:00:00+01:00 (took 1.5s)");
  EXPECT_EQ(*actor::Message(PortActivityStarted{.id = 7, .port = 80, .started = At("2026-03-04T10:00:00Z")}).Text(),
            "{id:7, 80, started:2026-03-04T11:00:00+01:00}");
}

TEST(MessageTexts, MessagesWithoutATextFormShowNoSecrets) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The request carries a live context, yet the expected text holds just the two flags.
  EXPECT_EQ(*actor::Message(HandlerRequest{ctx, true, false}).FieldText(), "{diagnosis:true internalCall:false}");
  EXPECT_EQ(*actor::Message(RuntimeChanged{"local", "default", "unix:///run/e.sock"}).FieldText(),
            "{Type:local Name:default Host:unix:///run/e.sock}");
  EXPECT_EQ(*actor::Message(BlockIdle{"(port:8080)"}).FieldText(), "{why:(port:8080)}");
  // A default request has a null vm, which gives "{vm:none}".
  EXPECT_EQ(*actor::Message(embeddedRuntimeReadyRequest{}).Text(), "{vm:none}");
  EXPECT_EQ(actor::Message(HttpActivityFinished{"x"}).Name(), "manage::HttpActivityFinished");
  cancel();
}

TEST(MessageErrors, CarriedErrorsStayRecognisable) {
  // A permanent authorization failure inside a discovery failure, itself
  // wrapped, is still that failure.
  base::Error auth = base::Wrap(base::Make<token::PermanentAuthorizationError>(), "none of authorization sources");
  // The chain is now the message, then the wrapping text, then the authorization error. The checks
  // below find each end of it, and also look through one more wrap placed around the message.
  actor::Message m = DiscoveryFailed(auth, {});
  base::Error err = m.AsError();
  EXPECT_EQ(err.Message(), auth.Message());
  EXPECT_TRUE(token::IsPermanentAuthorizationError(err));
  EXPECT_TRUE(token::IsPermanentAuthorizationError(base::Wrap(err, "manager stopped")));
  EXPECT_TRUE(base::Is(err, auth));
  EXPECT_NE(base::As<DiscoveryFailed>(err), nullptr) << "the message itself is in the chain";

  base::Error permanent = base::Make<lease::PermanentLeaseObtainError>(base::New("cancelled"));
  // The empty time and zone play no part here, since the lookup follows Unwrap to the carried
  // error alone.
  base::Error obtain = actor::Message(ObtainFailed(permanent, {}, {})).AsError();
  EXPECT_NE(base::As<lease::PermanentLeaseObtainError>(obtain), nullptr);

  base::Error ssh = base::New("keepalive");
  base::Error conn = actor::Message(ConnectionFailed(ssh)).AsError();
  EXPECT_TRUE(base::Is(conn, ssh));

  actor::Message port = PortActivityFailed(base::New("reset by peer"), 3);
  EXPECT_EQ(port.AsError().Message(), "reset by peer");
  // The flag comes from the constant kNotInfluenceReceiveTimeout in the message type.
  // PortActivityFinished does not declare it and so reports false.
  EXPECT_TRUE(port.NotInfluenceReceiveTimeout());
  EXPECT_FALSE(actor::Message(PortActivityFinished{3}).NotInfluenceReceiveTimeout());

  actor::Message interrupt = InterruptRequest();
  EXPECT_EQ(interrupt.AsError().Message(), "user requested termination");
  // AllowIdle does not derive from base::ErrorNode, so its AsError is empty.
  EXPECT_FALSE(actor::Message(AllowIdle{}).AsError());
}

}  // namespace
}  // namespace agent::lease::manage
