/*
 * Checks splitting against a table of inputs, then joining against fixed strings and by feeding
 * joined addresses back through the split.
 */
#include "base/net/addr.h"

#include <gtest/gtest.h>

namespace base::net {
namespace {

struct SplitCase {
  const char* in;
  const char* host;
  const char* port;
  const char* error;  // substring; nullptr for success
};

// Failing rows leave host and port null, which is fine because the loop moves on before reading
// them. "host:" is a success with an empty port.
const SplitCase kSplitCases[] = {
    {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
    {"localhost:http", "localhost", "http", nullptr},
    {":8080", "", "8080", nullptr},
    {"[::1]:443", "::1", "443", nullptr},
    {"[fe80::1%lo]:22", "fe80::1%lo", "22", nullptr},
    {"host:", "host", "", nullptr},
    {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
    {"[::1]", nullptr, nullptr, "missing port in address"},
    {"::1:80", nullptr, nullptr, "too many colons in address"},
    {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
    {"[::1:80", nullptr, nullptr, "missing ']' in address"},
};

TEST(SplitHostPort, FollowsTheTable) {
  for (const auto& c : kSplitCases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(hp.ok());
      // Matches a substring, so a row can leave out the "address ...: " prefix.
      EXPECT_NE(hp.error().Message().find(c.error), std::string::npos) << hp.error().Message();
      continue;
    }
    ASSERT_TRUE(hp.ok()) << hp.error().Message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(JoinHostPort, BracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.test", "443"), "example.test:443");
  // "::1" takes the bracketing path, while the empty host becomes ":9" and must come back empty,
  // not as an error.
  for (const char* host : {"::1", "127.0.0.1", "", "name"}) {
    auto hp = SplitHostPort(JoinHostPort(host, "9"));
    ASSERT_TRUE(hp.ok());
    EXPECT_EQ(hp->host, host);
  }
}

}  // namespace
}  // namespace base::net
