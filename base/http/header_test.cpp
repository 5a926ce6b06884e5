#include "base/http/header.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(CanonicalHeaderKey, FollowsTheCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-qxc-lease-id", "X-Qxc-Lease-Id"},
      {"www-authenticate", "Www-Authenticate"}, {"a", "A"}, {"-foo", "-Foo"},
      {"foo bar", "foo bar"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, KeysIgnoreCaseAndKeepOrder) {
  Header h;
  h.Set("content-type", "text/plain");
  h.Add("X-Tag", "a");
  h.Add("x-tag", "b");
  h.Set("Accept", "*/*");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("X-TAG"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("missing"), "");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].key, "Content-Type");
  EXPECT_EQ(h.fields()[1].key, "X-Tag");
  EXPECT_EQ(h.fields()[2].key, "Accept");

  h.Set("x-tag", "c");
  EXPECT_EQ(h.Values("X-Tag"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.fields()[1].key, "X-Tag");  // Set keeps the position
  h.Del("X-TAG");
  EXPECT_FALSE(h.Has("X-Tag"));
  EXPECT_EQ(h.fields().size(), 2u);

  // A key that is no token is kept as it came and found only so.
  h.Add("x key", "1");
  EXPECT_EQ(h.Get("x key"), "1");
  EXPECT_FALSE(h.Has("X key"));
  EXPECT_FALSE(h.Has("X-Key"));
  h.Del("X KEY");
  EXPECT_TRUE(h.Has("x key"));
}

TEST(HeaderHasToken, FindsListElements) {
  EXPECT_TRUE(HeaderHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HeaderHasToken("close", "close"));
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
  EXPECT_FALSE(HeaderHasToken("", "close"));
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {
TEST(HeaderEquality, ComparesKeysAndValuesInOrder) {
  Header a, b;
  a.Add("x-one", "1");
  b.Add("X-One", "1");
  EXPECT_TRUE(a == b);
  b.Add("X-One", "2");
  EXPECT_FALSE(a == b);
}
}  // namespace
}  // namespace base::http
