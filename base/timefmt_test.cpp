/*
 * Checks the formatters and the parser against tables of exact texts and instants, most of them
 * built by At around one fixed second. Further tests feed formatted text back to the parser and
 * compare error messages in full. One test changes the process's TZ variable, which is shared
 * state, and restores it before any check that could end the test early.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2006-01-02T15:04:05Z plus ns nanoseconds.
Time At(int64_t ns = 0) { return Time(seconds(1136214245)) + nanoseconds(ns); }

TEST(TimeFormatTest, FormatsEachForm) {
  struct Case {
    Time t;
    minutes offset;
    const char* whole;
    const char* nano;
    const char* fixed;
  };
  // 500 ns is ".0000005" trimmed and ".000000500" fixed. The offset -(7 * 60 + 30) is -450
  // minutes, which takes 15:04:05 back to 07:34:05. The last row falls on a leap day.
  const Case cases[] = {
      {At(), minutes(0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000000Z"},
      {At(100000000), minutes(0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.1Z",
       "2006-01-02T15:04:05.100000000Z"},
      {At(999999999), minutes(0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z",
       "2006-01-02T15:04:05.999999999Z"},
      {At(1), minutes(0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z",
       "2006-01-02T15:04:05.000000001Z"},
      {At(500), minutes(120), "2006-01-02T17:04:05+02:00", "2006-01-02T17:04:05.0000005+02:00",
       "2006-01-02T17:04:05.000000500+02:00"},
      {At(), minutes(-(7 * 60 + 30)), "2006-01-02T07:34:05-07:30", "2006-01-02T07:34:05-07:30",
       "2006-01-02T07:34:05.000000000-07:30"},
      // The offset moves the date across midnight.
      {At(), minutes(10 * 60), "2006-01-03T01:04:05+10:00", "2006-01-03T01:04:05+10:00",
       "2006-01-03T01:04:05.000000000+10:00"},
      {Time(seconds(0)), minutes(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000000000Z"},
      // Before the epoch the fraction still counts forward from the second.
      {Time(nanoseconds(-1)), minutes(0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999Z"},
      {Time(seconds(951782400)), minutes(0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00.000000000Z"},
  };
  // Each row goes through all three forms, so the rows with a fraction also show that the
  // whole-second form cuts and does not round: 999999999 ns still prints second 05.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339NanoFixed(c.t, c.offset), c.fixed);
  }
}

// The zone chosen is 5:30 ahead of UTC, so code that consulted local time would miss the expected
// text by that much.
TEST(TimeFormatTest, IgnoresTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library read TZ again; setenv only changes the environment.
  tzset();
  // EXPECT rather than ASSERT, since a fatal failure would return with TZ still changed. The
  // ASSERT below waits until TZ is restored.
  EXPECT_EQ(FormatRFC3339(At()), "2006-01-02T15:04:05Z");
  auto t = ParseRFC3339("2006-01-02T15:04:05Z");
  // An unset TZ and an empty one mean different zones, so a variable that was not there is removed
  // again.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, At());
}

TEST(TimeFormatTest, ParsesFractionsAndOffsets) {
  struct Case {
    const char* text;
    Time want;
    minutes offset;
  };
  // Wall time minus offset gives the instant: 17:04:05.25 at +02:00 is 15:04:05.25 in UTC. The
  // tenth 9 of ".9999999999" is dropped and does not carry into the next second.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", At(), minutes(0)},
      {"2006-01-02T15:04:05.5Z", At(500000000), minutes(0)},
      {"2006-01-02T15:04:05,5Z", At(500000000), minutes(0)},
      {"2006-01-02T15:04:05.000000001Z", At(1), minutes(0)},
      {"2006-01-02T15:04:05.9999999999Z", At(999999999), minutes(0)},
      {"2006-01-02T17:04:05.25+02:00", At(250000000), minutes(120)},
      {"2006-01-02T07:34:05-07:30", At(), minutes(-450)},
      {"2006-01-02T15:04:05+00:00", At(), minutes(0)},
      {"1969-12-31T23:59:59.999999999Z", Time(nanoseconds(-1)), minutes(0)},
  };
  for (const auto& c : cases) {
    // A value no row expects, so a parse that left the offset unwritten would be noticed.
    minutes offset{99};
    auto t = ParseRFC3339(c.text, &offset);
    // Fatal, so that *t is not read from a failed result.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
}

// The whole-second form is not used here, because it drops the fraction and could not give At(1)
// back.
TEST(TimeFormatTest, RoundTripsThroughEveryForm) {
  // The last instant is 1969-12-31T23:59:58.5Z: the second is rounded down to -2 and half a second
  // is added forward.
  const Time times[] = {At(), At(1), At(123456789), At(120000000), Time(nanoseconds(-1500000000))};
  const minutes offsets[] = {minutes(0), minutes(330), minutes(-600)};
  for (Time t : times) {
    for (minutes off : offsets) {
      for (const std::string& text : {FormatRFC3339Nano(t, off), FormatRFC3339NanoFixed(t, off)}) {
        // Called without an offset pointer; the instant must match whatever offset the text was
        // written in.
        auto back = ParseRFC3339(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, t) << text;
      }
    }
  }
}

// Compares whole messages, as the quoted remainder shows at which byte the parser stopped.
TEST(TimeFormatTest, RejectsBadTextWithItsReason) {
  struct Case {
    const char* text;
    const char* want;
  };
  // "cannot parse" rows name the unread text and the element wanted there. "out of range" rows are
  // well formed to the end and fail on a number. The years 9999 and 1000 are valid dates whose
  // seconds do not fit in the nanosecond count.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0200",
       R"(parsing time "2006-01-02T15:04:05+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"9999-01-02T15:04:05Z", R"(parsing time "9999-01-02T15:04:05Z": time out of range)"},
      {"1000-01-02T15:04:05Z", R"(parsing time "1000-01-02T15:04:05Z": time out of range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
