/*
 * Checks trimming, ASCII case handling and UTF-8 conversion on literal inputs, including bytes
 * outside ASCII and malformed sequences. The cases sit in tables where the input is streamed into
 * the failure message.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, RemovesASCIISpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},           {" \t\n\v\f\r", ""}, {"  a b \n", "a b"},
      {"x", "x"},         {"\xc2\xa0x", "\xc2\xa0x"},  // no Unicode space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(Trim("\t a \t", " \t"), "a");
  // Newline is not in this cutset, so it stops the trim at both ends.
  EXPECT_EQ(Trim("\na\n", " \t"), "\na\n");
}

TEST(Case, OnlyASCIILettersChange) {
  // The bytes c3 84 encode a capital letter outside ASCII and must come through unchanged.
  EXPECT_EQ(ToLower("HeLLo-\xc3\x84Z"), "hello-\xc3\x84z");
  EXPECT_EQ(ToUpper("cap_net"), "CAP_NET");
  EXPECT_EQ(LowerFirst("No such file"), "no such file");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_TRUE(EqualFold("Bearer", "bEARER"));
  EXPECT_FALSE(EqualFold("Bearer", "Bearers"));
  EXPECT_FALSE(EqualFold("[", "{"));  // differ by 0x20 but are not letters
  EXPECT_TRUE(IsSpace('\v'));
  EXPECT_FALSE(IsSpace('\0'));
}

TEST(UTF8, EncodesAndDecodesEveryLength) {
  struct Case {
    uint32_t rune;
    std::string_view bytes;
  } cases[] = {
      {0x41, "A"}, {0xe9, "\xc3\xa9"}, {0x20ac, "\xe2\x82\xac"}, {0x1f600, "\xf0\x9f\x98\x80"},
      {0xd800, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},  // not encodable
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUTF8(&out, c.rune);
    EXPECT_EQ(out, c.bytes) << c.rune;
    uint32_t r = 0;
    auto p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // Unencodable rows hold the replacement's own encoding, ef bf bd, which is valid and decodes
    // with length 3.
    EXPECT_EQ(DecodeUTF8(p, c.bytes.size(), &r), c.bytes.size());
  }
}

TEST(UTF8, InvalidSequencesGiveOneReplacementByte) {
  // In order: an overlong form, a surrogate, a cut sequence, an impossible lead byte and a lone
  // continuation byte.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xff", "\x80"}) {
    uint32_t r = 0;
    EXPECT_EQ(DecodeUTF8(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), &r), 1u);
    EXPECT_EQ(r, kRuneError);
  }
}

}  // namespace
}  // namespace base
