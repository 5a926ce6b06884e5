/*
 * Runs the three timestamp functions over tables of input text and expected results. GetTimestamp
 * reads dates without a zone in local time, so its tests pin TZ through PinnedZone first, then
 * send each row to Check, which compares the timestamp or the exact error text. The last two tests
 * need no pinned zone. Reference times are constants, not the clock, so the expected numbers can
 * be worked out by hand.
 */
#include "engine/api/types/events/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace engine::api::types::events {
namespace {

// US Eastern time written out, so no zone database is needed.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Pins the process's time zone for a test and restores it afterwards.
class PinnedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, because getenv's pointer may not survive a change
    // to the environment.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", kEastern, 1);
    // The C library holds its own zone state; tzset makes it read the new TZ.
    tzset();
  }
  void TearDown() override {
    // A TZ that was absent is removed again, since an empty TZ is not the same as an unset one.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

base::Time At(int64_t unix_seconds) { return base::Time(std::chrono::seconds(unix_seconds)); }

// 2023-11-15T12:00:00Z, when Eastern time is five hours behind.
constexpr int64_t kNovember = 1700049600;
// 2023-07-01T12:00:00Z, when it is four hours behind.
constexpr int64_t kJuly = 1688212800;

struct Case {
  const char* value;
  const char* want;  // the timestamp, or the error text
  bool fails = false;
};

// An ASSERT returns from this function only, so the caller's loop still runs the rows after a
// failed one. The streamed text is evaluated only on failure, when *got or got.error() is there to
// read.
void Check(const Case& c, base::Time reference) {
  auto got = GetTimestamp(c.value, reference);
  if (c.fails) {
    ASSERT_FALSE(got.ok()) << c.value << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.value;
  } else {
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

// The difference is cut down to a whole second: 1700049600 - 1.5 gives 1700049598, and even 2µs
// goes back to 1700049599. A negative duration lands after the reference: 1700049600 + 3600 =
// 1700053200.
TEST_F(PinnedZone, DurationsCountBackFromTheReferenceInWholeSeconds) {
  const Case cases[] = {
      {"1s", "1700049599"},    {"90s", "1700049510"},  {"1h30m", "1700044200"},
      {"10m", "1700049000"},   {"1.5s", "1700049598"}, {"-1h", "1700053200"},
      {"500ms", "1700049599"}, {"0s", "1700049600"},   {"2µs", "1700049599"},
  };
  for (const auto& c : cases) Check(c, At(kNovember));
}

// A bare "0" is a timestamp, while "0s" is a duration and gives the reference. Short fractions are
// not padded here.
TEST_F(PinnedZone, EngineTimestampsPassUnchanged) {
  const Case cases[] = {
      {"0", "0"},
      {"1700000000", "1700000000"},
      {"1700000000.5", "1700000000.5"},
      {"1700000000.000000001", "1700000000.000000001"},
  };
  for (const auto& c : cases) Check(c, At(kNovember));
}

// Midnight Eastern is 05:00 UTC, so the first row is 1699920000 + 18000 = 1699938000, and 10:30:15
// adds 37815 to that. Fraction digits after the ninth are dropped.
TEST_F(PinnedZone, DatesWithoutAZoneAreReadInTheLocalOne) {
  const Case cases[] = {
      {"2023-11-14", "1699938000.000000000"},
      {"2023-11-14T10", "1699974000.000000000"},
      {"2023-11-14T9", "1699970400.000000000"},
      {"2023-11-14T10:30", "1699975800.000000000"},
      {"2023-11-14T10:30:15", "1699975815.000000000"},
      {"2023-11-14T10:30:15.25", "1699975815.250000000"},
      {"2023-11-14T10:30:15.123456789123", "1699975815.123456789"},
      {"2023-11-14T10:30:15,5", "1699975815.500000000"},
      {"2024-02-29", "1709182800.000000000"},
  };
  for (const auto& c : cases) Check(c, At(kNovember));
}

// Midnight at -4h is 1699920000 + 14400 = 1699934400, one hour less than with the November
// reference.
TEST_F(PinnedZone, TheLocalOffsetIsTheReferencesEvenAcrossDaylightSaving) {
  // In July the offset is -4h; a November date is still read with it.
  const Case cases[] = {
      {"2023-11-14", "1699934400.000000000"},
      {"2023-07-01T08:00:00", "1688212800.000000000"},
  };
  for (const auto& c : cases) Check(c, At(kJuly));
}

// An offset east of UTC is subtracted: 10:00 at +01:00 is 1699956000 - 3600 = 1699952400. In
// "2023-11-14-05:00" the third hyphen begins the zone.
TEST_F(PinnedZone, DatesWithAZoneUseIt) {
  const Case cases[] = {
      {"2023-11-14T10:00:00Z", "1699956000.000000000"},
      {"2023-11-14T10:00:00.5Z", "1699956000.500000000"},
      {"2023-11-14T10:00:00+01:00", "1699952400.000000000"},
      {"2023-11-14T10:00:00-05:00", "1699974000.000000000"},
      {"2023-11-14T10:00:00.25-05:00", "1699974000.250000000"},
      {"2023-11-14T10+01:00", "1699952400.000000000"},
      {"2023-11-14T10:30Z", "1699957800.000000000"},
      {"2023-11-14T10:30+00:00", "1699957800.000000000"},
      {"2023-11-14Z", "1699920000.000000000"},
      {"2023-11-14+02:00", "1699912800.000000000"},
      {"2023-11-14-05:00", "1699938000.000000000"},
  };
  for (const auto& c : cases) Check(c, At(kNovember));
}

// Whether the text holds a "-" decides which error comes back: the general one, or the date
// parser's.
TEST_F(PinnedZone, UnreadableValuesFail) {
  const Case cases[] = {
      {"yesterday", "failed to parse value as time or duration: \"yesterday\"", true},
      {"1d", "failed to parse value as time or duration: \"1d\"", true},
      {"12:30", "failed to parse value as time or duration: \"12:30\"", true},
      {"1700000000.x", "failed to parse value as time or duration: \"1700000000.x\"", true},
      {"", "failed to parse value as time or duration: \"\"", true},
      {"2023-13-01", "parsing time \"2023-13-01\": month out of range", true},
      {"2023-02-30", "parsing time \"2023-02-30\": day out of range", true},
      {"2023-11-14T25", "parsing time \"2023-11-14T25\": hour out of range", true},
      {"2023-11-14T10:61", "parsing time \"2023-11-14T10:61\": minute out of range", true},
      {"2023-1-14", "parsing time \"2023-1-14\" as \"2006-01-02\": cannot parse \"1-14\" as \"01\"", true},
      {"2023-11-14 10:00", "parsing time \"2023-11-14 10:00\": extra text: \" 10:00\"", true},
      {"2023-11-14T10:00:00z",
       "parsing time \"2023-11-14T10:00:00z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"z\" as \"Z07:00\"",
       true},
      {"2023-11-14T10:00:00+0100",
       "parsing time \"2023-11-14T10:00:00+0100\" as \"2006-01-02T15:04Z07:00\": cannot parse \":00+0100\" as "
       "\"Z07:00\"",
       true},
      {"2023-11-14.5",
       "parsing time \"2023-11-14.5\" as \"2006-01-02T15:04:05.999999999\": cannot parse \".5\" as \"T\"", true},
  };
  for (const auto& c : cases) Check(c, At(kNovember));
}

// The offset moves only the dates without a zone: 1699920000 - 3600 = 1699916400.
TEST(GetTimestampInZone, UsesTheGivenOffset) {
  struct ZoneCase {
    const char* value;
    int64_t offset;
    const char* want;
  };
  const ZoneCase cases[] = {
      {"2023-11-14", 0, "1699920000.000000000"},
      {"2023-11-14", 3600, "1699916400.000000000"},
      {"2023-11-14T10:00:00Z", 3600, "1699956000.000000000"},
      {"1m", 3600, "1700049540"},
  };
  for (const auto& c : cases) {
    auto got = GetTimestampInZone(c.value, At(kNovember), c.offset);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

// Digits are scaled by place, so ".5" is 500000000 and ".000000001" is 1. The sign stays with the
// seconds: "-1.25" gives -1 and 250000000.
TEST(ParseTimestamp, SplitsSecondsAndScalesTheFraction) {
  struct TsCase {
    const char* value;
    int64_t seconds;
    int64_t nanos;
  };
  const TsCase cases[] = {
      {"1700000000", 1700000000, 0}, {"1.5", 1, 500000000},    {"1.000000001", 1, 1},
      {"1.123456789", 1, 123456789}, {"-1.25", -1, 250000000}, {"0", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseTimestamp(c.value);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.seconds) << c.value;
    EXPECT_EQ(got->second, c.nanos) << c.value;
  }
  // A point needs digits on both sides, and the last number does not fit in 64 bits.
  for (const char* bad : {"x", "1.x", "1.", ".5", "", "99999999999999999999"})
    EXPECT_FALSE(parseTimestamp(bad).ok()) << bad;
}

}  // namespace
}  // namespace engine::api::types::events
