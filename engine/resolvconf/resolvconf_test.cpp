/*
 * Checks loading and search-domain extraction against temporary files, a path that does not exist,
 * and whatever configuration the host has. Expected digests come from hashing the same text
 * separately or from a fixed string.
 */
#include "engine/resolvconf/resolvconf.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/support/tempdir.h"

namespace engine::resolvconf {
namespace {

TEST(ResolvConfGetSpecific, ReadsTheBytesWithTheirDigestText) {
  testing::support::TempDir tmp("resolvconf_test");
  const std::string text = "nameserver 10.0.0.1\nsearch corp.example\n";
  auto f = GetSpecific(tmp.Write("resolv.conf", text));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Content, text);
  EXPECT_EQ(f->Hash, "sha256:" + base::SHA256Hex(text));

  // An empty file is a success, not an error: its digest is that of zero bytes.
  auto empty = GetSpecific(tmp.Write("empty.conf", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Hash, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ResolvConfGetSpecific, ReadFailureIsReturned) {
  auto f = GetSpecific("/nonexistent/resolv.conf");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "open /nonexistent/resolv.conf: no such file or directory");
}

TEST(ResolvConfGet, ReadsTheDecidedPath) {
  auto f = Get();
  auto direct = GetSpecific(Path());
  // The host may lack the file, so the two calls need only agree on success, and hashes are
  // compared only then.
  ASSERT_EQ(f.ok(), direct.ok());
  if (f.ok()) {
    EXPECT_EQ(f->Hash, direct->Hash);
  }
}

TEST(ResolvConfGetSearchDomains, TakesTheLastSearchLineAndNothingFromUnreadableText) {
  EXPECT_EQ(GetSearchDomains("search a.example\nsearch b.example c.example\n"),
            (std::vector<std::string>{"b.example", "c.example"}));
  EXPECT_TRUE(GetSearchDomains("nameserver 1.2.3.4\n").empty());
  // The second line is one byte over kMaxLineLength, so parsing fails and even the valid "search
  // a" before it yields nothing.
  EXPECT_TRUE(GetSearchDomains("search a\n" + std::string(kMaxLineLength + 1, 'x')).empty());
}

}  // namespace
}  // namespace engine::resolvconf
