/*
 * Checks the structured logger through a RecordingHandler that keeps what it receives, along with
 * the kinds and texts of values and the names of levels. Costly counts how often it is formatted,
 * which shows whether a call built its attributes.
 */
#include "agent/pkg/logs/logger.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"

namespace agent::logs {
namespace {

using namespace std::chrono_literals;

// Counts conversions, to show that a disabled level builds no attribute.
struct Costly {
  static inline int made = 0;
};

}  // namespace
}  // namespace agent::logs

// A specialisation of fmt's template cannot be declared inside agent::logs, so the namespaces are
// closed above and reopened below. Parsing and padding come from the string formatter.
template <>
struct fmt::formatter<agent::logs::Costly> : fmt::formatter<std::string> {
  auto format(const agent::logs::Costly&, format_context& ctx) const {
    ++agent::logs::Costly::made;
    return fmt::formatter<std::string>::format("costly", ctx);
  }
};

namespace agent::logs {
namespace {

TEST(Slog, LevelsBelowTheHandlersAreDroppedWithoutBuildingAttributes) {
  auto rec = std::make_shared<RecordingHandler>(Level::Info);
  Slog log(rec);
  // The counter is static, so it is reset before counting.
  Costly::made = 0;
  log.Debug("hidden", "v", Costly{});
  log.Info("shown", "v", Costly{});
  EXPECT_EQ(rec->Messages(), std::vector<std::string>{"shown"});
  // The hidden call adds nothing, and the shown one converts its value exactly once.
  EXPECT_EQ(Costly::made, 1);
}

TEST(Slog, LevelNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(Level::Trace), -8);
  EXPECT_EQ(static_cast<int>(Level::Debug), -4);
  EXPECT_EQ(static_cast<int>(Level::Info), 0);
  EXPECT_EQ(static_cast<int>(Level::Warn), 4);
  EXPECT_EQ(static_cast<int>(Level::Error), 8);
}

// With returns a new logger and leaves root as it was, so the second record has no attributes. A
// ready-made Attr may be mixed with key and value pairs in one call.
TEST(Slog, SubLoggerAttributesComeFirstAndDoNotLeakToTheParent) {
  auto rec = std::make_shared<RecordingHandler>();
  Slog root(rec);
  Slog sub = root.With("component", "discovery");
  sub.Info("picked", "id", "eu-1", Attr{"n", 3});
  root.Info("plain");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].attrs,
            (std::vector<Attr>{{"component", "discovery"}, {"id", "eu-1"}, {"n", 3}}));
  EXPECT_TRUE(records[1].attrs.empty());
}

TEST(Slog, ValuesKeepTheirKind) {
  struct Case {
    Value v;
    Value::Kind kind;
    std::string text;
  };
  // Text() differs from the console form: 1500ms reads "1.5s" here but 1500 on a console line, and
  // a list reads "[a b]" without quotes.
  std::vector<Case> cases = {
      {Value("s"), Value::Kind::kString, "s"},
      {Value(std::string("s")), Value::Kind::kString, "s"},
      {Value(-3), Value::Kind::kInt, "-3"},
      {Value(3u), Value::Kind::kUint, "3"},
      {Value(true), Value::Kind::kBool, "true"},
      {Value(1.5), Value::Kind::kFloat, "1.5"},
      {Value(1500ms), Value::Kind::kDuration, "1.5s"},
      {Value(base::New("boom")), Value::Kind::kError, "boom"},
      {Value(std::vector<std::string>{"a", "b"}), Value::Kind::kStrings, "[a b]"},
      {Value(base::Time(std::chrono::seconds(1700000000))), Value::Kind::kTime, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.Text(), c.text);
  }
}

TEST(Slog, DefaultConstructedLoggerDropsEverything) {
  Slog log;
  // Without a handler even error is disabled, so Log returns before it reaches Emit.
  EXPECT_FALSE(log.Enabled(Level::Error));
  log.Error("nothing happens");
}

TEST(LevelName, NamesAndOffsets) {
  EXPECT_EQ(LevelName(Level::Trace), "TRACE");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelAbbrev(Level::Error), "ERR");
  // -6 lies between trace (-8) and debug (-4) and takes the lower name.
  EXPECT_EQ(LevelAbbrev(static_cast<Level>(-6)), "TRC");
  // Above error: the program's fatal line, which must not read as an error.
  EXPECT_EQ(LevelName(Level::Fatal), "FATAL");
  EXPECT_EQ(LevelAbbrev(Level::Fatal), "FTL");
  // 10 is still below fatal (12), so it reads as error; 20 is above the last named level and stays
  // fatal.
  EXPECT_EQ(LevelAbbrev(static_cast<Level>(10)), "ERR");
  EXPECT_EQ(LevelAbbrev(static_cast<Level>(20)), "FTL");
  EXPECT_EQ(LevelName(static_cast<Level>(13)), "FATAL+1");
}

}  // namespace
}  // namespace agent::logs
