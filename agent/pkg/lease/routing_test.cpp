/*
 * Sends requests through the routing middleware and sets values with the context functions, then
 * checks what can be read back. Serve puts a recording handler behind the middleware, so a test
 * sees both the answer and the context and URL that handler was given. When the middleware answers
 * by itself the handler never runs and seen stays empty, which tells a refusal from a pass. The
 * later tests skip Serve where they need a context prepared by hand, and cover both forms in which
 * a routing value is stored.
 */
#include "agent/pkg/lease/routing.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "testing/httptest/recorder.h"
#include "base/http/request.h"

namespace agent::lease {
namespace {

// What the next handler saw of a request.
struct Seen {
  std::string target;
  // Empty when no direct slot was stored, which is not the same as slot 0.
  std::optional<int64_t> slot;
  std::string hash;
  bool diagnosis = false;
  bool internal = false;
};

struct Outcome {
  int status = 0;
  std::string body;
  std::optional<Seen> seen;
};

// Passes one request through a fresh middleware with the given number of slots.
Outcome Serve(int slots, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  Outcome out;
  // The handler holds out by reference; it runs inside ServeHTTP below, while out is still alive.
  auto next = base::http::MakeHandler([&](base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s;
    s.target = r.url.String();
    auto [slot, ok] = IsDirectRoute(r.ctx);
    if (ok) s.slot = slot;
    s.hash = GetRequestHash(r.ctx);
    s.diagnosis = IsDiagnosisLease(r.ctx);
    s.internal = IsInternalCall(r.ctx);
    out.seen = s;
    // Differs from the 410 the middleware writes, so the status also shows who answered.
    w.WriteHeader(204);
  });
  auto h = NewRoutingContextMiddleware(slots)(next);
  base::http::Request r;
  auto u = base::http::ParseRequestTarget(target);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
  // Outcome cannot do.
  EXPECT_TRUE(u.ok()) << target;
  if (u.ok()) r.url = *u;
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  ::testing::httptest::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  out.status = rec.status();
  out.body = rec.body();
  return out;
}

// "/2" has nothing behind the slot, so the rest becomes "/". "/%32/info" has the decoded path
// "/2/info" and passes the quick look, but the URL's text still reads "%32", which is no number.
// In "/?x=/1/" the path is just "/", so the slashes in the query are not searched.
TEST(RoutingContextTest, SlotPrefixIsTakenFromThePathOfRequestsWithoutHash) {
  struct Case {
    std::string target;
    std::string want_target;
    int64_t want_slot;
  } cases[] = {
      {"/2/containers/json?all=1", "/containers/json?all=1", 2},
      {"/2", "/", 2},
      {"/0/_ping", "/_ping", 0},
      {"/v1.44/containers/json", "/v1.44/containers/json", 0},
      {"/_ping", "/_ping", 0},
      {"/+1/info", "/info", 1},
      {"/%32/info", "/%32/info", 0},  // an escaped digit is no slot
      {"/", "/", 0},
      {"/?x=/1/", "/?x=/1/", 0},
  };
  for (const auto& c : cases) {
    auto out = Serve(3, c.target);
    ASSERT_TRUE(out.seen) << c.target;
    EXPECT_EQ(out.seen->target, c.want_target) << c.target;
    // A path without a slot must store direct slot 0; a slot left unset would fail this too.
    EXPECT_EQ(out.seen->slot, c.want_slot) << c.target;
  }
}

TEST(RoutingContextTest, SlotsOutsideTheLeaseSlotsAreInactive) {
  // With three slots only 0 to 2 are valid. "-1" parses as a number and is therefore refused, not
  // passed on as an ordinary path; the long number still fits 64 bits and fails the same range
  // check.
  for (std::string target : {"/3/containers/json", "/-1/containers/json", "/99999999999999999/x"}) {
    auto out = Serve(3, target);
    EXPECT_EQ(out.status, 410) << target;
    EXPECT_EQ(out.body, "This context is inactive") << target;
    EXPECT_FALSE(out.seen) << target;
  }
  // One slot leaves only 0 valid, and the header's value goes through the same range check as a
  // path prefix.
  auto out = Serve(1, "/_ping", {{"x-qxc-slot", "1"}});
  EXPECT_EQ(out.status, 410);
  EXPECT_EQ(out.body, "This context is inactive");
}

// With a hash the prefix step is skipped as a whole, so "/2" stays in the path and no direct slot
// is set.
TEST(RoutingContextTest, AHashKeepsThePathAndGivesNoDirectSlot) {
  auto out = Serve(3, "/2/containers/json", {{"x-qx-sid", "abc"}});
  ASSERT_TRUE(out.seen);
  EXPECT_EQ(out.seen->target, "/2/containers/json");
  EXPECT_FALSE(out.seen->slot);
  EXPECT_EQ(out.seen->hash, "abc");
}

// The header is applied after the prefix, so 1 wins over the 2 in the path, also beside a hash. A
// value that is no number counts as slot 0 and still overrides the prefix; an empty one counts as
// no header, so the prefix's 2 stays.
TEST(RoutingContextTest, TheSlotHeaderOverridesHashAndPrefix) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string target;
    std::optional<int64_t> want;
  } cases[] = {
      {{{"x-qxc-slot", "1"}, {"x-qx-sid", "h"}}, "/2/containers/json", 1},
      {{{"X-QXC-Slot", "1"}}, "/2/containers/json", 1},
      {{{"x-qxc-slot", "abc"}}, "/2/containers/json", 0},
      {{{"x-qxc-slot", ""}}, "/2/containers/json", 2},
  };
  for (const auto& c : cases) {
    auto out = Serve(3, c.target, c.headers);
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->slot, c.want);
  }
}

TEST(RoutingContextTest, FlagsAreSetOnlyByTheExactValueTrue) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& c : cases) {
    // The second name is in lower case on purpose: header names match in any case, the value does
    // not.
    auto out = Serve(1, "/_ping",
                     {{"X-QXC-Client-Self-Diagnosis", c.value}, {"x-qxc-client-internal-call", c.value}});
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->diagnosis, c.want) << c.value;
    EXPECT_EQ(out.seen->internal, c.want) << c.value;
  }
}

TEST(RoutingContextTest, AContextThatNeverPassedHasNoValues) {
  base::Context ctx;
  EXPECT_EQ(GetRequestHash(ctx), "");
  // The false tells this from a stored slot 0.
  EXPECT_EQ(IsDirectRoute(ctx), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(IsInternalCall(ctx));
  EXPECT_FALSE(IsDiagnosisLease(ctx));
  EXPECT_EQ(GetIndex(ctx), 0);
}

TEST(RoutingContextTest, EachValueSetKeepsTheOthers) {
  // The innermost call runs first; each later one copies the values so far and changes its own
  // field.
  auto ctx = InternalCallContext(DiagnosisContext(DirectRouteContext(RequestHashContext(base::Context(), "h"), 2), true),
                                 true);
  EXPECT_EQ(GetRequestHash(ctx), "h");
  EXPECT_EQ(IsDirectRoute(ctx), std::make_pair(int64_t{2}, true));
  EXPECT_TRUE(IsDiagnosisLease(ctx));
  EXPECT_TRUE(IsInternalCall(ctx));
  // New layers on top of ctx: the slot 2 below shows through, and ctx itself must keep its own
  // hash.
  auto inner = RequestHashContext(DiagnosisContext(ctx, false), "i");
  EXPECT_EQ(GetRequestHash(inner), "i");
  EXPECT_FALSE(IsDiagnosisLease(inner));
  EXPECT_EQ(IsDirectRoute(inner).first, 2);
  EXPECT_EQ(GetRequestHash(ctx), "h") << "the outer context changed";
  // The middleware keeps a direct slot set before it where the call gives none.
  auto next = base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    // The handler folds its checks into the status: 204 only if slot, presence and hash are all
    // right.
    w.WriteHeader(IsDirectRoute(r.ctx).second && IsDirectRoute(r.ctx).first == 1 && GetRequestHash(r.ctx) == "abc"
                      ? 204
                      : 500);
  });
  base::http::Request r;
  r.ctx = DirectRouteContext(base::Context(), 1);
  r.url = *base::http::ParseRequestTarget("/_ping");
  // The hash matters here: without it, "/_ping" would set direct slot 0 over the outer slot 1.
  r.header.Set("x-qx-sid", "abc");
  ::testing::httptest::ResponseRecorder rec;
  NewRoutingContextMiddleware(3)(next)->ServeHTTP(rec, r);
  EXPECT_EQ(rec.status(), 204);
}

// Values read back as set whatever their form: with or without a hash (a
// long one too), any slot of the 64-bit range, each flag alone.
TEST(RoutingContextTest, EveryValueReadsBackAsSet) {
  // Rows without a hash and with a slot in the 32-bit range are stored inline; INT32_MAX + 1,
  // INT64_MIN and the rows with a hash need a block. -1 and INT32_MIN check that the sign survives
  // being packed into the upper half of the word.
  struct Case {
    std::string hash;
    std::optional<int64_t> slot;
    bool diagnosis, internal;
  } cases[] = {
      {"", std::nullopt, false, false},
      {"", 0, false, false},
      {"", 3, true, false},
      {"", -1, false, true},
      {"", INT32_MAX, true, true},
      {"", INT32_MIN, false, false},
      {"", int64_t{INT32_MAX} + 1, true, false},
      {"", INT64_MIN, false, true},
      {"h", 7, false, false},
      {"a-session-hash-longer-than-a-short-string", INT64_MAX, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash + " " + (c.slot ? std::to_string(*c.slot) : "none"));
    base::Context ctx;
    if (!c.hash.empty()) ctx = RequestHashContext(ctx, c.hash);
    // nullopt leaves the slot unset, so the first two rows differ only in the flag IsDirectRoute
    // returns.
    if (c.slot) ctx = DirectRouteContext(ctx, *c.slot);
    ctx = InternalCallContext(DiagnosisContext(ctx, c.diagnosis), c.internal);
    EXPECT_EQ(GetRequestHash(ctx), c.hash);
    EXPECT_EQ(IsDirectRoute(ctx), std::make_pair(c.slot.value_or(0), c.slot.has_value()));
    EXPECT_EQ(IsDiagnosisLease(ctx), c.diagnosis);
    EXPECT_EQ(IsInternalCall(ctx), c.internal);
    EXPECT_EQ(GetIndex(ctx), c.slot.value_or(0));
    // A copy of the context reads the same, and outlives the original.
    base::Context copy = ctx;
    // Dropping the original must not free what the copy reads; the rows with a hash depend on this
    // most, as their value lives in a heap block.
    ctx = base::Context();
    EXPECT_EQ(GetRequestHash(copy), c.hash);
    EXPECT_EQ(IsInternalCall(copy), c.internal);
  }
}

TEST(RoutingContextTest, GetIndexGivesTheSlotOfTheCall) {
  EXPECT_EQ(GetIndex(DirectRouteContext(base::Context(), 2)), 2);
  // The stored index 1 goes before the direct slot 2, which counts only when no index is set.
  EXPECT_EQ(GetIndex(IndexContext(DirectRouteContext(base::Context(), 2), 1)), 1);
  auto out = Serve(3, "/2/containers/json");
  ASSERT_TRUE(out.seen);
}

}  // namespace
}  // namespace agent::lease
