/*
 * Checks the port parsers and the Port accessors against tables of texts, with error messages
 * compared in full. The parser tables come first and cover limits and malformed input; the Port
 * table then checks that the accessors combine those parsers correctly. The last test fixes the
 * key order of a PortMap.
 */
#include "engine/connections/nat/nat.h"

#include <gtest/gtest.h>

namespace engine::connections::nat {
namespace {

// Edge cases of the split: "8080/" falls back to tcp, "/udp" loses its protocol because the port
// is empty, and "1/udp/x" keeps the second slash in the protocol. "80/TCP" shows that case is left
// alone.
TEST(SplitProtoPort, CutsAtTheFirstSlashAndDefaultsToTcp) {
  struct Case {
    const char* in;
    const char* proto;
    const char* port;
  };
  const Case cases[] = {
      {"8080", "tcp", "8080"},      {"53/udp", "udp", "53"},   {"8080/", "tcp", "8080"},
      {"/udp", "", ""},             {"", "", ""},              {"1/udp/x", "udp/x", "1"},
      {"8000-9000/sctp", "sctp", "8000-9000"}, {"80/TCP", "TCP", "80"},
  };
  for (const auto& c : cases) {
    auto [proto, port] = SplitProtoPort(c.in);
    EXPECT_EQ(proto, c.proto) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// Leading zeros are plain decimal digits, so "00080" is 80 and not an octal number.
TEST(ParsePort, AcceptsDecimalPortsUpTo65535) {
  struct Case {
    const char* in;
    int want;
  };
  const Case cases[] = {{"", 0}, {"0", 0}, {"80", 80}, {"65535", 65535}, {"00080", 80}};
  for (const auto& c : cases) {
    auto got = ParsePort(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The text appears twice in each message, once from ParsePort and once from the number parser.
// 65536 is the first value past 16 bits; the 23-digit number would not fit in 64 bits either and
// must still report a range error, not a wrapped value.
TEST(ParsePort, RejectsWithTheTextAndTheReason) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"65536", "invalid port '65536': parsing \"65536\": value out of range"},
      {"-1", "invalid port '-1': parsing \"-1\": invalid syntax"},
      {"80a", "invalid port '80a': parsing \"80a\": invalid syntax"},
      {"+80", "invalid port '+80': parsing \"+80\": invalid syntax"},
      {" 80", "invalid port ' 80': parsing \" 80\": invalid syntax"},
      {"99999999999999999999999", "invalid port '99999999999999999999999': parsing "
                                  "\"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParsePort(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// "5-5" is a valid range of one port, as only an end below the start is refused; "1-2-3" stops at
// the second dash.
TEST(ParsePortRange, ReadsSinglePortsAndRanges) {
  struct Case {
    const char* in;
    uint64_t start, end;
  };
  const Case cases[] = {
      {"80", 80, 80}, {"8000-9000", 8000, 9000}, {"1-2-3", 1, 2}, {"5-5", 5, 5}, {"0-65535", 0, 65535}};
  for (const auto& c : cases) {
    auto got = ParsePortRange(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.start) << c.in;
    EXPECT_EQ(got->second, c.end) << c.in;
  }
}

// In "-5" the dash comes first, so the start is empty and the quoted text is `""`, not the whole
// input; "5-" fails likewise on its end. Number errors quote just the bad piece, while the order
// error quotes the full range.
TEST(ParsePortRange, FailsWithTheParserOrRangeMessage) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty string specified for ports"},
      {"9000-8000", "invalid range specified for port: 9000-8000"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"70000", "parsing \"70000\": value out of range"},
      {"-5", "parsing \"\": invalid syntax"},
      {"5-", "parsing \"\": invalid syntax"},
      {"1-70000", "parsing \"70000\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParsePortRange(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ParsePortRangeToInt, EmptyIsZeroAndOthersFollowParsePortRange) {
  auto empty = ParsePortRangeToInt("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (std::pair{0, 0}));

  auto range = ParsePortRangeToInt("8000-9000");
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(*range, (std::pair{8000, 9000}));

  // Only the empty text is treated differently; other errors pass through with the message
  // unchanged.
  auto bad = ParsePortRangeToInt("9-8");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid range specified for port: 9-8");
}

// The range row shows the split between the accessors: Int gives 0 for "8000-8010", while Range
// gives both ends. For "/udp" the port part is empty, which both read as zero without an error.
TEST(Port, MethodsReadBothParts) {
  struct Case {
    const char* text;
    const char* proto;
    const char* port;
    int number;
    std::pair<int, int> range;
  };
  const Case cases[] = {
      {"8080/tcp", "tcp", "8080", 8080, {8080, 8080}},
      {"53/udp", "udp", "53", 53, {53, 53}},
      {"8000-8010/tcp", "tcp", "8000-8010", 0, {8000, 8010}},
      {"443", "tcp", "443", 443, {443, 443}},
      {"/udp", "", "", 0, {0, 0}},
  };
  for (const auto& c : cases) {
    Port p(c.text);
    EXPECT_EQ(p.Proto(), c.proto) << c.text;
    EXPECT_EQ(p.PortPart(), c.port) << c.text;
    EXPECT_EQ(p.Int(), c.number) << c.text;
    auto r = p.Range();
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.range) << c.text;
  }
  // For a name in place of a number Int hides the failure behind 0, so Range is the accessor that
  // reveals it.
  EXPECT_EQ(Port("http/tcp").Int(), 0);
  EXPECT_FALSE(Port("http/tcp").Range().ok());
}

// Order follows the characters, not the numbers: "443" comes before "53" because '4' is less than
// '5'. Code that walks a PortMap cannot rely on ascending port numbers.
TEST(PortMap, KeysSortByText) {
  PortMap m{{Port("8080/tcp"), {{"127.0.0.1", "49153"}}}, {Port("443/tcp"), {}}, {Port("53/udp"), {}}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"443/tcp", "53/udp", "8080/tcp"}));
}

}  // namespace
}  // namespace engine::connections::nat
