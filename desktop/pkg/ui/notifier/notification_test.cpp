/*
 * Checks the duration parser, the JSON decoding and the repeat key against fixed inputs. The
 * parser runs through two tables, one of accepted texts with their durations and one of refused
 * texts with their exact messages. Decoding is tried on a full object, an empty one and a list of
 * bad ones, and the hash is compared with known digests. The tests share no state.
 */
#include "desktop/pkg/ui/notifier/notification.h"

#include <gtest/gtest.h>

namespace desktop::ui::notifier {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The long case adds 21 days, 4 days and 5 hours, 605 hours in all, then 6 minutes and 7 seconds;
// its year and two months add nothing. A bare "P" is accepted as zero, while "PT" is refused in
// the next test.
TEST(ISO8601Duration, CountsWeeksDaysHoursMinutesAndSeconds) {
  struct Case {
    const char* text;
    base::Duration want;
  } cases[] = {
      {"P1D", hours(24)},          {"P2W", hours(14 * 24)},    {"PT90S", seconds(90)},
      {"PT1H", hours(1)},          {"P1M", base::Duration(0)}, {"P1Y", base::Duration(0)},
      {"P1Y2M3W4DT5H6M7S", hours(3 * 7 * 24 + 4 * 24 + 5) + minutes(6) + seconds(7)},
      {"PT0S", base::Duration(0)}, {"P", base::Duration(0)},   {"PT10M", minutes(10)},
  };
  for (const auto& c : cases) {
    auto got = ParseISO8601Duration(c.text);
    // Stops the test on an error, before the value is read below.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The two messages separate a letter that is no unit at all ("P1X") from a unit out of place
// ("P1H" lacks its "T"). The last case is refused while its digits are being read, before any unit
// applies.
TEST(ISO8601Duration, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "could not parse duration string"},      {"1h", "could not parse duration string"},
      {"PT1.5S", "could not parse duration string"}, {" PT1H", "could not parse duration string"},
      {"PT1H ", "could not parse duration string"},  {"P-1D", "could not parse duration string"},
      {"PT", "could not parse duration string"},     {"P1", "could not parse duration string"},
      {"P1X", "could not parse duration string"},    {"P1H", "unknown field H"},
      {"PT1D", "unknown field D"},                   {"P1D2W", "unknown field W"},
      {"P99999999999999999999D", "could not parse duration string"},
  };
  for (const auto& c : cases) {
    auto got = ParseISO8601Duration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.err) << c.text;
  }
}

// "MESSAGE" in capitals still fills Message, so this also pins down that keys match regardless of
// case.
TEST(NotificationJSON, ReadsEveryKeyAndLetsThemBeMissing) {
  auto n = DecodeNotification(R"({"title":"Held","MESSAGE":"Container kept","action":{"label":"Open",)"
                              R"("url":"https://x.test/"},"minBetween":"PT1H","other":[1,2]})");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, (Notification{.Title = "Held",
                              .Message = "Container kept",
                              .Cta = {.Label = "Open", .Url = "https://x.test/"},
                              .MinBetween = {hours(1)}}));
  auto empty = DecodeNotification("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Notification{});
}

// The last two inputs fail in the first decode, before the interval is looked at; the others have
// a good title and fail on the interval alone.
TEST(NotificationJSON, ABadIntervalFailsTheWholeNotification) {
  for (const char* bad : {R"({"title":"t","minBetween":"1h"})", R"({"title":"t","minBetween":"PT1.5S"})",
                          R"({"title":"t","minBetween":3600})", R"({"title":"t","minBetween":null})",
                          R"({"title":"t","minBetween":""})", "not json", R"({"title":5})"}) {
    auto got = DecodeNotification(bad);
    // The title is read only when the expectation fails, which is when got does hold a value.
    EXPECT_FALSE(got.ok()) << bad << " gave " << got->Title;
  }
}

TEST(NotificationHash, IsMD5OfTitleMessageAndActionWithoutTheInterval) {
  Notification a{.Title = "ab", .Message = "c"};
  Notification b{.Title = "a", .Message = "bc", .MinBetween = {hours(5)}};
  EXPECT_EQ(a.hash(), "41884e26e2ce68f08f5b4d695064b85e");  // md5("abc: ")
  // Both join to the same text, and b's five hours leave the digest unchanged.
  EXPECT_EQ(a.hash(), b.hash());
  Notification c{.Title = "Title", .Message = "Message", .Cta = {.Label = "Open", .Url = "https://x.test/"}};
  EXPECT_EQ(c.hash(), "b187602bf3e409ca8fe8c7b65fd16b64");
  EXPECT_EQ(c.Cta.String(), "Open: https://x.test/");
}

}  // namespace
}  // namespace desktop::ui::notifier
