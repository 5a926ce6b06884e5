/*
 * Checks the error kinds as the client sees them: that a kind survives wrapping and joining, that
 * each ready-made value has its text and kind, that an HTTP status gives the right kind, and that
 * the wrap helpers mark an error once. The kKinds table is shared by the first and third tests,
 * which use it to show that an error does not also match other kinds.
 */
#include "engine/client/errdefs.h"

#include <gtest/gtest.h>

namespace engine::client {
namespace {

using Predicate = bool (*)(const base::Error&);

struct KindCase {
  const base::Kind* kind;
  Predicate is;
};
// A kind missing here is not checked against the others, so a new kind needs a row. The twelve
// rows give 144 pairs in the first test.
const KindCase kKinds[] = {
    {&kInvalidParameter, IsInvalidParameter},
    {&kUnauthorized, IsUnauthorized},
    {&kPermissionDenied, IsPermissionDenied},
    {&kNotFound, IsNotFound},
    {&kConflict, IsConflict},
    {&kFailedPrecondition, IsFailedPrecondition},
    {&kResourceExhausted, IsResourceExhausted},
    {&kInternal, IsInternal},
    {&kNotImplemented, IsNotImplemented},
    {&kUnavailable, IsUnavailable},
    {&kUnknown, IsUnknown},
    {&kCancelled, IsCancelled},
};

TEST(Kinds, EachTestSeesOnlyItsKindThroughWrapsAndJoins) {
  for (const auto& c : kKinds) {
    base::Error own = base::New(*c.kind, "boom");
    base::Error deep = base::Wrap(base::Wrap(own, "inner"), "outer");
    // The kind sits two wraps deep behind an error without one, so the search must go past the
    // first member and down the second.
    base::Error joined = base::Join({base::New("other"), deep});
    for (const auto& other : kKinds) {
      bool same = other.kind == c.kind;
      EXPECT_EQ(other.is(own), same) << c.kind->name << " tested as " << other.kind->name;
      EXPECT_EQ(other.is(deep), same) << c.kind->name << " tested as " << other.kind->name;
      EXPECT_EQ(other.is(joined), same) << c.kind->name << " tested as " << other.kind->name;
    }
    // Success and an error without a kind match nothing, not even IsUnknown.
    EXPECT_FALSE(c.is(base::Error())) << c.kind->name;
    EXPECT_FALSE(c.is(base::New("plain"))) << c.kind->name;
  }
}

TEST(Kinds, KindValuesCarryTheirTextAndKind) {
  struct Case {
    const base::Error& value;
    const char* text;
    Predicate is;
  };
  const base::Error unknown = ErrUnknownStatus(502);
  const Case cases[] = {
      {ErrInvalidArgument(), "invalid argument", IsInvalidParameter},
      {ErrUnauthorized(), "unauthorized", IsUnauthorized},
      {ErrPermissionDenied(), "permission denied", IsPermissionDenied},
      {ErrNotFound(), "not found", IsNotFound},
      {ErrConflict(), "conflict", IsConflict},
      {ErrFailedPrecondition(), "failed precondition", IsFailedPrecondition},
      {ErrResourceExhausted(), "resource exhausted", IsResourceExhausted},
      {ErrInternal(), "internal", IsInternal},
      {ErrNotImplemented(), "not implemented", IsNotImplemented},
      {ErrUnavailable(), "unavailable", IsUnavailable},
      {unknown, "unexpected status 502", IsUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.Message(), c.text);
    EXPECT_TRUE(c.is(c.value)) << c.text;
    // As the %w of a longer message, the kind survives.
    base::Error msg = base::WrapWithText(c.value, c.value.Message() + ": invalid platform: bad");
    EXPECT_TRUE(c.is(msg)) << c.text;
  }
}

TEST(HTTPErrorFromStatusCode, GivesTheStatusKindAndKeepsTheText) {
  struct Case {
    int status;
    Predicate is;
  };
  // 502, 418 and 200 have no case of their own in KindFromStatusCode and so fall to its default.
  const Case cases[] = {
      {400, IsInvalidParameter}, {401, IsUnauthorized},       {403, IsPermissionDenied},  {404, IsNotFound},
      {409, IsConflict},         {412, IsFailedPrecondition}, {429, IsResourceExhausted}, {500, IsInternal},
      {501, IsNotImplemented},   {503, IsUnavailable},        {502, IsUnknown},           {418, IsUnknown},
      {200, IsUnknown},
  };
  for (const auto& c : cases) {
    base::Error cause = base::New("Error response from daemon: No such container: abc");
    base::Error err = httpErrorFromStatusCode(cause, c.status);
    EXPECT_EQ(err.Message(), cause.Message()) << c.status;
    EXPECT_TRUE(c.is(err)) << c.status;
    EXPECT_TRUE(c.is(base::Wrap(err, "inspect"))) << c.status;
    EXPECT_TRUE(base::Is(err, cause)) << c.status;
    // Finds the httpError itself, whose status keeps the number that the kind loses: 502 and 418
    // both read as kUnknown.
    const auto* h = base::As<httpError>(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status, c.status);
    // Each row's own predicate is skipped by comparing function addresses; the other eleven must
    // say no.
    for (const auto& k : kKinds)
      if (k.is != c.is) {
        EXPECT_FALSE(k.is(err)) << c.status << " is not " << k.kind->name;
      }
  }
  EXPECT_FALSE(httpErrorFromStatusCode(base::Error(), 404));
}

TEST(KindWrappers, MarkOnceAndKeepTheText) {
  struct Case {
    const char* name;
    base::Error (*wrap)(const base::Error&);
    Predicate is;
  };
  const Case cases[] = {{"not found", WrapNotFound, IsNotFound}, {"cancelled", WrapCancelled, IsCancelled}};
  for (const auto& c : cases) {
    base::Error cause = base::New("context not found");
    base::Error wrapped = c.wrap(cause);
    EXPECT_EQ(wrapped.Message(), "context not found") << c.name;
    EXPECT_TRUE(c.is(wrapped)) << c.name;
    EXPECT_TRUE(base::Is(wrapped, cause)) << c.name;
    // The mark belongs to the new wrapper; the error passed in stays as it was.
    EXPECT_FALSE(c.is(cause)) << c.name;
    // Already of the kind, or success: unchanged.
    EXPECT_EQ(c.wrap(wrapped), wrapped) << c.name;
    EXPECT_FALSE(c.wrap(base::Error())) << c.name;
  }
  // Here the kind came from a status and not from WrapNotFound, yet it is still recognised, and no
  // second layer is added.
  base::Error http404 = httpErrorFromStatusCode(base::New("gone"), 404);
  EXPECT_EQ(WrapNotFound(http404), http404);
}

}  // namespace
}  // namespace engine::client
