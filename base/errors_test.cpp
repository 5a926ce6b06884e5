/*
 * Checks that an error keeps its text, kinds, identity and typed fields however it is wrapped or
 * joined, and that success stays success. The cases build small chains and query them from the
 * outermost error, so they exercise the walk through Unwrap as well as the constructors. Quote,
 * fmt formatting and Result are covered too.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Kind kNotFound{"not found"};
const Kind kConflict{"conflict"};

class PortError : public ErrorNode {
 public:
  explicit PortError(int port) : port(port) {}
  std::string Text() const override { return fmt::format("port {} is taken", port); }
  int port;
};

TEST(Errors, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "ctx"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Errors, WrapKeepsTextAndKindThroughThreeLayers) {
  Error root = New(kNotFound, "no such container");
  // Read from the inside out: each wrap puts its context in front, so the outermost "proxy" comes
  // first. Only root carries the kind, three causes down.
  Error err = Wrap(Wrapf(Wrap(root, "inspect"), "call {}", Quote("abc")), "proxy");
  EXPECT_EQ(err.Message(), "proxy: call \"abc\": inspect: no such container");
  EXPECT_TRUE(IsKind(err, kNotFound));
  EXPECT_FALSE(IsKind(err, kConflict));
  EXPECT_TRUE(Is(err, root));
  EXPECT_FALSE(Is(err, New("no such container")));  // identity, not text
}

// The two kinds sit on different nodes: the new wrap answers for kNotFound and root for kConflict.
TEST(Errors, WrapKindAddsAKindAndKeepsTheCause) {
  Error root = New(kConflict, "name in use");
  Error err = WrapKind(root, kNotFound, "create");
  EXPECT_EQ(err.Message(), "create: name in use");
  EXPECT_TRUE(IsKind(err, kNotFound));
  EXPECT_TRUE(IsKind(err, kConflict));
}

TEST(Errors, AsFindsTypedErrorWithFields) {
  Error err = Wrap(Wrap(Make<PortError>(8080), "forward"), "start");
  const PortError* pe = As<PortError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->port, 8080);
  // Held in a variable because As is deleted for temporaries.
  const Error other = New("other");
  EXPECT_EQ(As<PortError>(other), nullptr);
}

TEST(Errors, JoinKeepsEveryMember) {
  Error a = New(kNotFound, "a"), b = Make<PortError>(1);
  // The empty Error in the middle must leave no blank line, and "both: " goes before the joined
  // text once, not before each line.
  Error j = Wrap(Join({a, Error(), b}), "both");
  EXPECT_EQ(j.Message(), "both: a\nport 1 is taken");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_TRUE(IsKind(j, kNotFound));
  EXPECT_NE(As<PortError>(j), nullptr);
}

TEST(Errors, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  Result<int> bad = New(kNotFound, "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsKind(bad.error(), kNotFound));
  EXPECT_EQ(bad.value_or(7), 7);
  // Built from a success error it still reports a failure, never a value.
  Result<int> odd = Error();
  EXPECT_FALSE(odd);
  EXPECT_TRUE(odd.error());
}

}  // namespace
}  // namespace base

namespace base {
namespace {
TEST(Errors, FormatsThroughFmt) {
  Error e = Wrap(New("refused"), "dial");
  EXPECT_EQ(fmt::format("x {} y", e), "x dial: refused y");
  // Errorf copies the text of e into a new error and keeps no link to it, so Is would not find e
  // in the result.
  EXPECT_EQ(Errorf("call: {}", e).Message(), "call: dial: refused");
}
}  // namespace
}  // namespace base
