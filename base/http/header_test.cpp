#include "base/http/header.h"

#include <gtest/gtest.h>

#include "base/http/writer.h"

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

TEST(Header, SetCanonicalIsSetForACanonicalKey) {
  // Starting headers: the key absent, present once, with several values,
  // added in another case, among many fields, and nothing at all.
  auto start = [](int which) {
    Header h;
    switch (which) {
      case 0: h.Set("Content-Type", "a"); break;
      case 1: h.Set("X-Qxc-Lease-Id", "old"); h.Set("Date", "d"); break;
      case 2: h.Add("Server", "s"); h.Add("x-qxc-lease-id", "1"); h.Add("X-QXC-LEASE-ID", "2"); break;
      case 3: h.Add("x-qxc-lease-ID", "x"); break;
      case 4:
        for (int i = 0; i < 12; ++i) h.Add("F" + std::to_string(i), std::to_string(i));
        break;
      default: break;
    }
    return h;
  };
  for (int which = 0; which <= 5; ++which) {
    SCOPED_TRACE("start " + std::to_string(which));
    Header general = start(which), fast = start(which);
    general.Set("x-qxc-lease-id", "lease");
    fast.SetCanonical("X-Qxc-Lease-Id", "lease");
    EXPECT_EQ(fast, general);
    EXPECT_EQ(fast.KeysValid(), general.KeysValid());
    EXPECT_EQ(fast.Values("X-Qxc-Lease-Id"), (std::vector<std::string>{"lease"}));
  }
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

namespace base::http {
namespace {

// A field's values: one, then several, then one again, read as a list and
// copied as one.
TEST(HeaderValues, GrowAndShrinkKeepingOrder) {
  Header h;
  h.Add("X-V", "1");
  ASSERT_NE(h.ValuesOf("x-v"), nullptr);
  EXPECT_EQ(*h.ValuesOf("x-v"), (std::vector<std::string>{"1"}));
  h.Add("x-v", "2");
  h.Add("X-v", "3");
  EXPECT_EQ(h.Values("X-V"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.fields()[0].values.size(), 3u);
  EXPECT_EQ(h.fields()[0].values.back(), "3");

  Header copy = h;
  EXPECT_TRUE(copy == h);
  copy.Set("X-V", "only");
  EXPECT_EQ(copy.Values("X-V"), (std::vector<std::string>{"only"}));
  EXPECT_EQ(h.Values("X-V"), (std::vector<std::string>{"1", "2", "3"}));  // the copy is its own
  copy.Add("X-V", "again");
  EXPECT_EQ(copy.Values("X-V"), (std::vector<std::string>{"only", "again"}));

  Header other;
  other.SetValues("x-w", h.fields()[0].values);
  other.SetValues("x-e", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(other.Values("X-W"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(other.Values("X-E"), (std::vector<std::string>{"a", "b"}));
  other.SetValues("X-E", std::vector<std::string>{});
  EXPECT_FALSE(other.Has("X-E"));
  std::vector<std::string> as_vector = other.fields()[0].values;
  EXPECT_EQ(as_vector.size(), 3u);
}

TEST(Header, LookupsMatchOnlyWhatTheyShould) {
  Header h;
  h.Set("Content-Length", "5");
  h.Set("Content-Type", "text/plain");
  h.Add("x key", "raw");
  const struct {
    std::string_view key;
    std::string_view want;
  } cases[] = {
      {"Content-Length", "5"}, {"content-length", "5"}, {"CONTENT-TYPE", "text/plain"},
      {"Content-Lengths", ""}, {"Content-Lengtg", ""},  // one byte more, one byte off
      {"Content_Length", ""},                            // not a case difference
      {"x key", "raw"}, {"X KEY", ""}, {"x-key", ""},     // a non-token key only as it is
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.GetView(c.key), c.want) << c.key;
    EXPECT_EQ(h.Get(c.key), c.want) << c.key;
  }
  // Bytes that fold to each other only under a bitwise case change ("@"
  // and "`") are no letters.
  h.Set("A@", "at");
  EXPECT_EQ(h.Get("a`"), "");
  EXPECT_EQ(h.Get("A@"), "at");
}

// Keys set by code are checked when the header goes out; keys a parser
// read were checked by it.
TEST(Header, KeysValidFollowsTheKeysItHolds) {
  Header h;
  h.Set("Good", "1");
  h.AddParsed("x-parsed", "2");
  EXPECT_TRUE(h.KeysValid());
  EXPECT_EQ(h.fields()[1].key, "X-Parsed");
  std::string out;
  ASSERT_FALSE(AppendHeaderFields(&out, h));
  EXPECT_EQ(out, "Good: 1\r\nX-Parsed: 2\r\n");

  for (std::string_view bad : {"bad key", "", "k\xc3\xa9"}) {
    Header b = h;
    b.Add(bad, "x");
    EXPECT_FALSE(b.KeysValid()) << bad;
    Header copy = b;
    EXPECT_FALSE(copy.KeysValid()) << bad;
    std::string o;
    EXPECT_TRUE(AppendHeaderFields(&o, b)) << bad;
    b.Del(bad);
    EXPECT_TRUE(b.KeysValid()) << bad;
    Header moved = std::move(copy);
    EXPECT_FALSE(moved.KeysValid()) << bad;
    moved.clear();
    EXPECT_TRUE(moved.KeysValid()) << bad;
  }
}

TEST(AppendHeaderFields, WritesEveryValueAndNeutralisesLineBreaks) {
  Header h;
  h.Add("X-A", "1");
  h.Add("X-A", "2");
  h.Set("X-Inject", "a\r\nEvil: yes");
  std::string out = "HTTP/1.1 200 OK\r\n";
  ASSERT_FALSE(AppendHeaderFields(&out, h));
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nX-Inject: a  Evil: yes\r\n");
  std::string one;
  AppendHeaderField(&one, h.fields()[1]);
  EXPECT_EQ(one, "X-Inject: a  Evil: yes\r\n");
}

// Line breaks anywhere in a value, short or long, in the first or the
// last of its eight-byte words, become spaces; nothing else changes.
TEST(AppendHeaderFields, NeutralisesLineBreaksAtEveryPosition) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ;=,\t\x7e\x80\xff";
  for (size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{23}, plain.size()}) {
    std::string base = plain.substr(0, len);
    {
      Header h;
      h.Set("X-V", base);
      std::string out;
      ASSERT_FALSE(AppendHeaderFields(&out, h));
      EXPECT_EQ(out, "X-V: " + base + "\r\n") << len;
    }
    for (size_t at = 0; at < len; ++at) {
      for (char brk : {'\r', '\n'}) {
        std::string v = base;
        v[at] = brk;
        std::string want = base;
        want[at] = ' ';
        Header h;
        h.Set("X-V", v);
        std::string out;
        ASSERT_FALSE(AppendHeaderFields(&out, h));
        EXPECT_EQ(out, "X-V: " + want + "\r\n") << len << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace base::http
