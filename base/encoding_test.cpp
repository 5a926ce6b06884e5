/*
 * Checks the base64 and hexadecimal conversions in both directions. One table gives the same data
 * in all four base64 forms and serves the encoding and the decoding test. Error cases compare the
 * whole message, so the reported byte position is part of what is tested.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Pair {
  std::string data;
  const char* std;      // standard, padded
  const char* url;      // URL-safe, padded
  const char* raw_std;  // standard, unpadded
  const char* raw_url;  // URL-safe, unpadded
};
// Lengths from 0 to 6 bytes cover full groups and both short ones. The bytes fb ff bf cut into 62,
// 63, 62, 63, the two values whose symbols differ between the alphabets. Explicit lengths keep the
// zero bytes, which would otherwise end the string.
const Pair kPairs[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg==", "Zg", "Zg"},
    {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_", "+/+/", "-_-_"},
    {std::string("\x00\x00", 2), "AAA=", "AAA=", "AAA", "AAA"},
    {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
};

TEST(EncodingTest, Base64EncodesInEachForm) {
  for (const auto& p : kPairs) {
    // Leaves the encoding out to test that the default is standard and padded.
    EXPECT_EQ(Base64Encode(p.data), p.std);
    EXPECT_EQ(Base64Encode(p.data, kBase64URL), p.url);
    EXPECT_EQ(Base64Encode(p.data, kBase64RawStd), p.raw_std);
    EXPECT_EQ(Base64Encode(p.data, kBase64RawURL), p.raw_url);
  }
}

TEST(EncodingTest, Base64DecodesEachFormBack) {
  struct Form {
    Base64Encoding enc;
    // A pointer to member names the column of Pair that belongs to enc, so one loop body handles
    // the four forms.
    const char* Pair::*text;
  };
  const Form forms[] = {
      {kBase64Std, &Pair::std}, {kBase64URL, &Pair::url}, {kBase64RawStd, &Pair::raw_std}, {kBase64RawURL, &Pair::raw_url}};
  for (const auto& p : kPairs) {
    for (const auto& f : forms) {
      auto got = Base64Decode(p.*(f.text), f.enc);
      ASSERT_TRUE(got.ok()) << p.*(f.text) << ": " << got.error().Message();
      EXPECT_EQ(*got, p.data) << p.*(f.text);
    }
  }
}

TEST(EncodingTest, Base64SkipsLineBreaks) {
  // Breaks fall between groups, inside the last group, between the two "=" and after them; "Yg=="
  // supplies the final "b".
  auto got = Base64Decode("Zm9v\r\nYmFy\nYg\n=\r\n=\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "foobarb");
}

TEST(EncodingTest, Base64RejectsBadInputAtItsPosition) {
  struct Case {
    const char* text;
    Base64Encoding enc;
    const char* want;
  };
  // The position depends on the kind of fault: a bad symbol reports itself, "Zg" without padding
  // reports the start of its group, and "Zg=" reports the end of the text, where the second "=" is
  // expected.
  const Case cases[] = {
      {"Zm9v!", kBase64Std, "illegal base64 data at input byte 4"},
      {"Zg", kBase64Std, "illegal base64 data at input byte 0"},      // padding missing
      {"Zg=", kBase64Std, "illegal base64 data at input byte 3"},     // half the padding
      {"Z===", kBase64Std, "illegal base64 data at input byte 1"},    // padding too early
      {"Zg==Zg==", kBase64Std, "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=x", kBase64Std, "illegal base64 data at input byte 2"},
      {"Zm9vY", kBase64Std, "illegal base64 data at input byte 4"},
      {"Zg==", kBase64RawStd, "illegal base64 data at input byte 2"},  // unpadded form refuses "="
      {"Zm9vY", kBase64RawStd, "illegal base64 data at input byte 4"},
      {"-_-_", kBase64Std, "illegal base64 data at input byte 0"},    // URL alphabet in standard
      {"+/+/", kBase64URL, "illegal base64 data at input byte 0"},    // and the other way
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.enc);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(EncodingTest, HexRoundTrips) {
  // Holds each byte value once, so the round trip covers zero bytes and those above 0x7f.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  auto back = HexDecode(HexEncode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  // Decoding takes both cases, though encoding writes lower case only.
  auto upper = HexDecode("ABff");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, "\xab\xff");
}

TEST(EncodingTest, HexRejectsBadInput) {
  struct Case {
    const char* text;
    const char* want;
  };
  // "abz" has an odd length and a bad last digit, and the digit is the error reported. In "a\n"
  // the second digit of a pair is at fault, and a control character is shown escaped.
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a\n", "encoding/hex: invalid byte: U+000A '\\x0a'"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
