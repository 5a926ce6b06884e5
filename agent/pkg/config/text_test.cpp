/*
 * Table-driven checks of version parsing and ordering, of log level names, and of splitting. The
 * version table runs both texts of a case through ParseSemver before comparing them, so a parsing
 * failure ends the test there rather than reading a missing value.
 */
#include "agent/pkg/config/text.h"

#include <gtest/gtest.h>

#include "agent/pkg/config/log_level.h"
#include "agent/pkg/config/semver.h"

namespace agent::config {
namespace {

TEST(Semver, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"20.1.0", "20.1.0", 0},   {"19.6.0", "20.1.0", -1}, {"20.1", "20.1.0", 0},
      {"v21", "20.1.0", 1},      {"20.1.0-rc1", "20.1.0", -1}, {"20.1.0+meta", "20.1.0", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-beta", "1.0.0-alpha", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseSemver(c.a);
    auto b = ParseSemver(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    int got = CompareSemver(*a, *b);
    // Reduces the result to -1, 0 or 1, because the header promises a sign and no particular size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "x", "1.2.3.4", "1..2", "1.2-", "1.2-a..b", "1.a"}) {
    EXPECT_FALSE(ParseSemver(bad).ok()) << bad;
  }
}

TEST(LogLevel, Levels) {
  EXPECT_EQ(LogLevel("trace").Level(), logs::Level::Trace);
  EXPECT_EQ(LogLevel("debug").Level(), logs::Level::Debug);
  EXPECT_EQ(LogLevel("info").Level(), logs::Level::Info);
  EXPECT_EQ(LogLevel("warn").Level(), logs::Level::Warn);
  EXPECT_EQ(LogLevel("error").Level(), logs::Level::Error);
  // An unknown name acts as Info, yet String() still gives back the text it was made from.
  EXPECT_EQ(LogLevel("verbose").Level(), logs::Level::Info);
  EXPECT_EQ(LogLevel("verbose").String(), "verbose");
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace agent::config
