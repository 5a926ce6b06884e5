/*
 * Checks duration formatting and parsing against tables of texts and values. One table holds
 * canonical texts and drives both directions; a second holds further accepted spellings and is
 * only parsed; a third pairs refused texts with their full error messages. Several rows sit
 * exactly on the 64-bit limits, where an overflow check that is off by one would show.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The magnitude of kMin is one more than that of kMax, so the two limits need separate rows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Each text is the canonical form of its value, so both directions hold.
struct Canonical {
  const char* text;
  Duration d;
};
// A row belongs here only if formatting gives back the same text: "90s" would parse but come out
// as "1m30s". The micro sign is spelled as its two UTF-8 bytes.
const Canonical kCanonical[] = {
    {"0s", Duration(0)},
    {"1ns", Duration(1)},
    {"1.1\xc2\xb5s", Duration(1100)},
    {"1\xc2\xb5s", microseconds(1)},
    {"2.2ms", microseconds(2200)},
    {"100ms", milliseconds(100)},
    {"1.5s", milliseconds(1500)},
    {"3.3s", milliseconds(3300)},
    {"20m0s", minutes(20)},
    {"1m30s", seconds(90)},
    {"4m5s", minutes(4) + seconds(5)},
    {"4m5.001s", minutes(4) + milliseconds(5001)},
    {"1h30m0s", minutes(90)},
    {"5h6m7.001s", hours(5) + minutes(6) + milliseconds(7001)},
    {"8m0.000000001s", minutes(8) + Duration(1)},
    {"2562047h47m16.854775807s", Duration(kMax)},
    {"-2562047h47m16.854775808s", Duration(kMin)},
    {"-1.5s", -milliseconds(1500)},
    {"-1ns", Duration(-1)},
};

TEST(DurationTest, FormatsCanonicalText) {
  for (const auto& c : kCanonical) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(DurationTest, ParsesCanonicalTextBack) {
  for (const auto& c : kCanonical) {
    auto d = ParseDuration(c.text);
    // ASSERT rather than EXPECT: the test must stop before a failed result is dereferenced.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.d) << c.text;
  }
}

TEST(DurationTest, ParsesOtherSpellings) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Some rows aim at precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers must stay integers. In "0.100000000000000000000h" the first 19 fraction digits are
  // kept and the rest dropped, which still gives a tenth of an hour, 6 minutes.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"1.004s", milliseconds(1004)},
      {"1.s", seconds(1)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", Duration(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + Duration(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", Duration(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + Duration(372539827)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    // Comparing counts makes a failure print plain nanoseconds.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, RejectsBadTextWithItsReason) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The overflow rows stop at different checks. "3000000h" fails when multiplied by its unit, and
  // "-9223372036854775809ns" while its digits are read. "9223372036854775808ns" is 2^63, which
  // passes as a magnitude but is refused at the end for lack of a minus sign. Twice that value
  // fails when the pieces are added.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"9223372036854775808ns9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    // The whole message is compared, so its wording and the escaping of quotes and non-ASCII bytes
    // are fixed here too.
    EXPECT_EQ(d.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
