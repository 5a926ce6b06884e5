/*
 * Tests the grammar in three layers: the source text the builders write, single expressions at the
 * edges of what they accept, and the whole reference expression against the parser of reference.h.
 * The last layer keeps two separate implementations of one language in step, so a change to either
 * of them has to pass it.
 */
#include "engine/registry/grammar.h"

#include <gtest/gtest.h>

#include "engine/registry/reference.h"

namespace engine::registry {
namespace {

// Sixteen digits written four times make the 64 that a full identifier needs.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool Full(const Expression& e, const std::string& s) { return e.FullMatch(s); }

TEST(Grammar, BuildersWriteTheSourcesTheyAreGiven) {
  using namespace expr;
  struct Case {
    Expression got;
    std::string want;
  } cases[] = {
      {literal("a.b:c/d@e"), "a\\.b:c/d@e"},
      {literal("(x)+[y]{z}^$|?*\\"), "\\(x\\)\\+\\[y\\]\\{z\\}\\^\\$\\|\\?\\*\\\\"},
      {expression({match("a"), match("b")}), "ab"},
      {group({match("a"), match("b")}), "(?:ab)"},
      {optional({match("a")}), "(?:a)?"},
      {repeated({match("a")}), "(?:a)+"},
      {capture({match("a"), match("b")}), "(ab)"},
      {anchored({match("a")}), "^a$"},
  };
  // Sources are compared and not only matches, since builders and outside patterns embed the
  // source text.
  for (const auto& c : cases) EXPECT_EQ(c.got.source, c.want);
  EXPECT_TRUE(Full(literal("a.b"), "a.b"));
  // An unescaped "." would match the "x" here.
  EXPECT_FALSE(Full(literal("a.b"), "axb"));
}

TEST(Grammar, NameComponentsTakeDashRunsAndSingleSeparatorsButNoTrailingOne) {
  const auto& g = Grammar();
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"a--b", true}, {"a-b", true}, {"a---b", true}, {"a.b", true}, {"a_b", true},  {"a__b", true},
      {"ab1", true},  {"a..b", false}, {"a___b", false}, {"a._b", false}, {"a-", false}, {"a.", false},
      {"_a", false},  {"A", false},    {"", false},
  };
  // A separator must stand between alphanumerics, so it can neither begin nor end a component, and
  // two different ones in a row, as in "a._b", are refused.
  for (const auto& c : cases) EXPECT_EQ(Full(g.NameComponent, c.in), c.ok) << c.in;
}

TEST(Grammar, TheReferenceExpressionCapturesNameTagAndDigest) {
  const auto& g = Grammar();
  std::vector<std::string> m;
  std::string in = "registry.example:5000/team/app:v1.2@sha256:" + kHex64;
  ASSERT_TRUE(g.Reference.FullMatch(in, &m));
  EXPECT_EQ(m[0], "registry.example:5000/team/app");
  EXPECT_EQ(m[1], "v1.2");
  EXPECT_EQ(m[2], "sha256:" + kHex64);

  std::string name = "registry.example:5000/team/app";
  // The vector is used again; a successful match clears it first, so the three earlier groups are
  // gone and only domain and path remain.
  ASSERT_TRUE(g.AnchoredName.FullMatch(name, &m));
  EXPECT_EQ(m[0], "registry.example:5000");
  EXPECT_EQ(m[1], "team/app");

  // The expression asks for 32 or more digits whatever the algorithm, so 32 pass here even under
  // the name sha256. Checking the length for an algorithm is left to the parser.
  EXPECT_FALSE(Full(g.Reference, "app@sha256:" + std::string(31, 'a')));
  EXPECT_TRUE(Full(g.Reference, "app@sha256:" + std::string(32, 'a')));
}

TEST(Grammar, TagsHaveAtMost128Characters) {
  const auto& g = Grammar();
  // One leading character and up to 127 more make 128 the longest tag.
  EXPECT_TRUE(Full(g.AnchoredTag, std::string(128, 't')));
  EXPECT_FALSE(Full(g.AnchoredTag, std::string(129, 't')));
  EXPECT_FALSE(Full(g.AnchoredTag, ".t"));
  EXPECT_TRUE(Full(g.AnchoredTag, "_T-1.x"));
}

TEST(Grammar, Identifiers) {
  const auto& g = Grammar();
  EXPECT_TRUE(Full(g.AnchoredIdentifier, kHex64));
  // One digit short, 63, is refused because the long form has a fixed length.
  EXPECT_FALSE(Full(g.AnchoredIdentifier, kHex64.substr(1)));
  EXPECT_TRUE(Full(g.AnchoredShortIdentifier, "abcdef"));
  // Five digits fall below the minimum of six; the next line shows that upper-case digits are
  // refused.
  EXPECT_FALSE(Full(g.AnchoredShortIdentifier, "abcde"));
  EXPECT_FALSE(Full(g.AnchoredShortIdentifier, "ABCDEF"));
}

// The hand-written matcher of reference.h reads the same language.
TEST(Grammar, AgreesWithTheReferenceParser) {
  const auto& g = Grammar();
  const std::string digest = "sha256:" + kHex64;
  const std::string texts[] = {
      "app",
      "team/app",
      "a/b/c/d",
      "localhost:5000/app",
      "localhost:5000",
      "registry.example:5000/team/app:v1@" + digest,
      "my-host.example/x",
      "-host.example/x",
      "host-.example/x",
      "Host/app",
      "Host",
      "app:tag:tag",
      "app@" + digest + "@x",
      "app@md5+x.y:" + std::string(32, 'F'),
      "app@1sha:" + std::string(32, 'a'),
      "a--b__c.d/e",
      "a/",
      "/a",
      "a:b/c",
      "host:/a",
      "app:" + std::string(128, 'x'),
      "app:" + std::string(129, 'x'),
  };
  for (const auto& s : texts) {
    // Fresh for each text, as a failed match would leave the groups of the one before.
    std::vector<std::string> m;
    bool matched = g.Reference.FullMatch(s, &m);
    auto r = Parse(s);
    // Parse checks more (digest algorithms and lengths); everything it
    // accepts the expression accepts with the same parts.
    if (r.ok()) {
      // Accepted by the parser means matched by the expression, with equal parts. A part that is
      // absent is an empty string on both sides.
      ASSERT_TRUE(matched) << s;
      EXPECT_EQ(m[0], r->Name()) << s;
      EXPECT_EQ(m[1], r->Tag()) << s;
      EXPECT_EQ(m[2], r->Digest()) << s;
      std::vector<std::string> n;
      // The name found by the first match is split again, since Reference captures it whole and
      // does not separate domain from path.
      ASSERT_TRUE(g.AnchoredName.FullMatch(m[0], &n)) << s;
      EXPECT_EQ(n[0], r->Domain()) << s;
      EXPECT_EQ(n[1], r->Path()) << s;
    } else {
      // These three refusals concern the digest alone, beyond what the expression can tell. The
      // "md5+x.y" text with 32 digits matches the expression, so if the parser refuses it, the
      // error must be one of these. After any other error the expression must not have matched.
      bool checkedFurther = base::Is(r.error(), ErrDigestUnsupported()) ||
                            base::Is(r.error(), ErrDigestInvalidLength()) ||
                            base::Is(r.error(), ErrDigestInvalidFormat());
      EXPECT_TRUE(!matched || checkedFurther) << s << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace engine::registry
