/*
 * Checks how image reference texts are taken apart, filled in and written back, using tables of
 * inputs with the exact parts, texts and errors expected. It covers the lenient reading of what a
 * user types as well as the stricter readings that fill in nothing or demand the full form.
 * Several later tests start from a reference parsed by ParseNormalizedNamed and pass it to the
 * functions that add or drop a tag or digest, so a break in that parser shows in many of them at
 * once.
 */
#include "engine/registry/reference.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::registry {
namespace {

// Sixteen different digits repeated four times give 64, the exact length of an image id and of a
// sha256 value. All letters are lower case, because the digest check refuses upper case.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay below kHex64: objects of one file are initialised in order of definition, and this one
// reads the other.
const std::string kDigest = "sha256:" + kHex64;

// Each row gives the parts and then both written forms. The string column is the full form, while
// familiar is what FamiliarString shortens it to, so "velkor.io/nginx" gains "library/" in one and
// shrinks to "nginx" in the other. The row "velkor.io/library/a/b" keeps "library/" even in the
// short form, since the path behind it has two parts.
TEST(ParseNormalizedNamed, FillsInTheDomainTheNamespaceAndKeepsTagAndDigest) {
  struct Case {
    std::string in;
    std::string domain, path, tag, digest, string, familiar;
  } cases[] = {
      {"hello-world", "velkor.io", "library/hello-world", "", "", "velkor.io/library/hello-world", "hello-world"},
      {"hello-world:linux", "velkor.io", "library/hello-world", "linux", "", "velkor.io/library/hello-world:linux",
       "hello-world:linux"},
      {"team/app", "velkor.io", "team/app", "", "", "velkor.io/team/app", "team/app"},
      {"velkor.io/library/nginx", "velkor.io", "library/nginx", "", "", "velkor.io/library/nginx", "nginx"},
      {"velkor.io/nginx", "velkor.io", "library/nginx", "", "", "velkor.io/library/nginx", "nginx"},
      {"index.velkor.io/nginx", "velkor.io", "library/nginx", "", "", "velkor.io/library/nginx", "nginx"},
      {"velkor.io/library/a/b", "velkor.io", "library/a/b", "", "", "velkor.io/library/a/b", "library/a/b"},
      {"localhost/app", "localhost", "app", "", "", "localhost/app", "localhost/app"},
      {"localhost:5000/app:v1", "localhost:5000", "app", "v1", "", "localhost:5000/app:v1", "localhost:5000/app:v1"},
      {"registry.example:5000/team/app:1.2@" + kDigest, "registry.example:5000", "team/app", "1.2", kDigest,
       "registry.example:5000/team/app:1.2@" + kDigest, "registry.example:5000/team/app:1.2@" + kDigest},
      {"app@" + kDigest, "velkor.io", "library/app", "", kDigest, "velkor.io/library/app@" + kDigest,
       "app@" + kDigest},
      {"ubuntu:Latest_1.0-rc", "velkor.io", "library/ubuntu", "Latest_1.0-rc", "",
       "velkor.io/library/ubuntu:Latest_1.0-rc", "ubuntu:Latest_1.0-rc"},
      {"Upper.Example/app", "Upper.Example", "app", "", "", "Upper.Example/app", "Upper.Example/app"},
      {"a--b/c__d/e.f", "velkor.io", "a--b/c__d/e.f", "", "", "velkor.io/a--b/c__d/e.f", "a--b/c__d/e.f"},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalizedNamed(c.in);
    // An assertion that stops the test, because the lines below read the result through r->.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Domain(), c.domain) << c.in;
    EXPECT_EQ(r->Path(), c.path) << c.in;
    // Joining with "/" holds for every row, as normalizing leaves no name without a domain.
    EXPECT_EQ(r->Name(), c.domain + "/" + c.path) << c.in;
    EXPECT_EQ(r->Tag(), c.tag) << c.in;
    EXPECT_EQ(r->Digest(), c.digest) << c.in;
    EXPECT_EQ(r->String(), c.string) << c.in;
    EXPECT_EQ(FamiliarString(*r), c.familiar) << c.in;
    EXPECT_TRUE(r->IsNamed()) << c.in;
  }
}

// Messages are compared whole, so changed wording fails here too. "Hello-World" is reported as
// "library/Hello-World", which shows that the namespace is added before the case is judged. A
// digest of 3 digits breaks the reference format, while 63 digits get as far as the digest's own
// length check. The last row is too long by any count: "velkor.io/" and 250 letters already make
// 260 characters.
TEST(ParseNormalizedNamed, RefusesWhatNoReferenceCanBe) {
  // A default error tests as false, which marks a row whose message has no sentinel to look for.
  const base::Error none;
  struct Case {
    std::string in;
    std::string message;
    base::Error is;  // the sentinel in the chain, when there is one
  } cases[] = {
      {"", "repository name must have at least one component", ErrNameEmpty()},
      {kHex64, "invalid repository name (" + kHex64 + "), cannot specify 64-byte hexadecimal strings", none},
      {"Hello-World", "invalid reference format: repository name (library/Hello-World) must be lowercase",
       ErrReferenceInvalidFormat()},
      {"team/App:v1", "invalid reference format: repository name (team/App) must be lowercase",
       ErrReferenceInvalidFormat()},
      {"app:", "invalid reference format", ErrReferenceInvalidFormat()},
      {"app:-tag", "invalid reference format", ErrReferenceInvalidFormat()},
      {"app:" + std::string(129, 't'), "invalid reference format", ErrReferenceInvalidFormat()},
      {"a..b", "invalid reference format", ErrReferenceInvalidFormat()},
      {"a_", "invalid reference format", ErrReferenceInvalidFormat()},
      {"a___b", "invalid reference format", ErrReferenceInvalidFormat()},
      {"-app", "invalid reference format", ErrReferenceInvalidFormat()},
      {"app//x", "invalid reference format", ErrReferenceInvalidFormat()},
      {"host:port/app", "invalid reference format", ErrReferenceInvalidFormat()},
      {"app@sha256:abc", "invalid reference format", ErrReferenceInvalidFormat()},
      {"app@sha256:" + std::string(63, 'a'), "invalid checksum digest length", ErrDigestInvalidLength()},
      {"app@md5:" + std::string(32, 'a'), "unsupported digest algorithm", ErrDigestUnsupported()},
      {"app@sha256:" + std::string(64, 'A'), "invalid checksum digest format", ErrDigestInvalidFormat()},
      {"velkor.io/" + std::string(250, 'a'), "repository name must not be more than 255 characters",
       ErrNameTooLong()},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalizedNamed(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
    // Skips the sentinel check for the bare image id, where only the message is fixed.
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), c.is)) << c.in;
    }
  }
}

// "team/app" gets the domain "team" here but "velkor.io" from ParseNormalizedNamed; the difference
// is what this test pins down.
TEST(Parse, ReadsTheTextAsWrittenAndTellsUpperCaseApart) {
  auto plain = Parse("team/app:v1");
  ASSERT_TRUE(plain.ok());
  // Nothing is filled in: the first part could be a domain and is taken as one.
  EXPECT_EQ(plain->Domain(), "team");
  EXPECT_EQ(plain->Path(), "app");
  EXPECT_EQ(plain->String(), "team/app:v1");

  // With a single part there is nothing to take as a domain, so the domain stays empty and Name
  // gives the path without a leading "/".
  auto single = Parse("app");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->Domain(), "");
  EXPECT_EQ(single->Name(), "app");

  struct Case {
    std::string in;
    base::Error want;
  } failures[] = {
      {"", ErrNameEmpty()},
      {"App", ErrNameContainsUppercase()},
      {"a b", ErrReferenceInvalidFormat()},
      {std::string(256, 'a'), ErrNameTooLong()},
  };
  for (const auto& c : failures) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.in << ": " << r.error().Message();
  }
  // The counterpart of the 256-letter failure above: a name of exactly 255 characters still
  // passes.
  EXPECT_TRUE(Parse(std::string(255, 'a')).ok());
}

// The tag plays no part in being canonical; only the name must already be complete.
TEST(ParseNamed, AcceptsOnlyTheFullForm) {
  EXPECT_TRUE(ParseNamed("velkor.io/library/nginx:1.27").ok());
  // Each input misses the full form in its own way: no domain and namespace, no namespace, and the
  // older alias of the domain.
  for (std::string in : {"nginx", "velkor.io/nginx", "index.velkor.io/library/nginx"}) {
    auto r = ParseNamed(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_TRUE(base::Is(r.error(), ErrNameNotCanonical())) << in;
  }
}

// The 64-digit id and the digest text end up as the same unnamed reference, whose string is the
// digest alone.
TEST(ParseAnyReference, TakesAnImageIdADigestOrAName) {
  struct Case {
    std::string in;
    bool named;
    std::string string, digest;
  } cases[] = {
      {kHex64, false, kDigest, kDigest},
      {kDigest, false, kDigest, kDigest},
      {"nginx", true, "velkor.io/library/nginx", ""},
      // A short id is a name, as a user may call an image anything.
      {"0123456789ab", true, "velkor.io/library/0123456789ab", ""},
      {"nginx@" + kDigest, true, "velkor.io/library/nginx@" + kDigest, kDigest},
  };
  for (const auto& c : cases) {
    auto r = ParseAnyReference(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->IsNamed(), c.named) << c.in;
    EXPECT_EQ(r->String(), c.string) << c.in;
    EXPECT_EQ(r->Digest(), c.digest) << c.in;
    // No row has a tag, so the expected short text needs only the name and, if present, "@" and
    // the digest. An unnamed reference has no short name and shows its digest.
    EXPECT_EQ(FamiliarString(*r), c.named ? FamiliarName(*r) + (c.digest.empty() ? "" : "@" + c.digest) : c.digest)
        << c.in;
  }
  EXPECT_FALSE(ParseAnyReference("Not Valid").ok());
}

// The digest row matters most: a digest already fixes the content, so no "latest" may be added
// beside it.
TEST(TagNameOnly, AddsLatestOnlyWhenNeitherTagNorDigestIsThere) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nginx", "velkor.io/library/nginx:latest"},
      {"nginx:1.27", "velkor.io/library/nginx:1.27"},
      {"nginx@" + kDigest, "velkor.io/library/nginx@" + kDigest},
  };
  for (const auto& c : cases) {
    auto r = ParseNormalizedNamed(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(TagNameOnly(*r).String(), c.want) << c.in;
  }
}

// Works on copies step by step: the digest joins the tag v1, then v2 replaces v1 while the digest
// stays, and trimming drops both.
TEST(WithTagAndDigest, AttachAfterCheckingAndKeepTheOtherPart) {
  auto named = ParseNormalizedNamed("team/app:v1");
  ASSERT_TRUE(named.ok());

  auto digested = WithDigest(*named, kDigest);
  ASSERT_TRUE(digested.ok()) << digested.error().Message();
  EXPECT_EQ(digested->String(), "velkor.io/team/app:v1@" + kDigest);
  EXPECT_TRUE(digested->IsCanonical());

  auto retagged = WithTag(*digested, "v2");
  ASSERT_TRUE(retagged.ok());
  EXPECT_EQ(retagged->String(), "velkor.io/team/app:v2@" + kDigest);

  EXPECT_EQ(TrimNamed(*retagged).String(), "velkor.io/team/app");

  auto badTag = WithTag(*named, ".v1");
  ASSERT_FALSE(badTag.ok());
  EXPECT_TRUE(base::Is(badTag.error(), ErrTagInvalidFormat()));
  // "xyz" is both too short and not hexadecimal; the format error is the one expected.
  auto badDigest = WithDigest(*named, "sha256:xyz");
  ASSERT_FALSE(badDigest.ok());
  EXPECT_TRUE(base::Is(badDigest.error(), ErrDigestInvalidFormat()));

  // A reference made from an image id has no name, so there is nothing a tag could belong to.
  auto id = ParseAnyReference(kHex64);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(base::Is(WithTag(*id, "v1").error(), ErrNameEmpty()));
}

TEST(WithName, ChecksTheNameAlone) {
  auto r = WithName("registry.example/team/app");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Domain(), "registry.example");
  EXPECT_EQ(r->Path(), "team/app");
  EXPECT_TRUE(r->IsNameOnly());
  // "app:v1" is a good reference but not a good name, so WithName must refuse the tag instead of
  // splitting it off.
  EXPECT_TRUE(base::Is(WithName("app:v1").error(), ErrReferenceInvalidFormat()));
  EXPECT_TRUE(base::Is(WithName("App").error(), ErrNameContainsUppercase()));
  EXPECT_TRUE(base::Is(WithName("").error(), ErrNameEmpty()));
}

// The hexadecimal lengths are 64, 96 and 128 for sha256, sha384 and sha512. A sha512 text with 64
// digits is therefore a length error although the same count suits sha256.
TEST(ValidateDigest, KnowsTheAlgorithmsAndTheirLengths) {
  struct Case {
    std::string in;
    base::Error want;  // empty: valid
  } cases[] = {
      {kDigest, {}},
      {"sha384:" + std::string(96, 'e'), {}},
      {"sha512:" + std::string(128, '0'), {}},
      {"sha512:" + std::string(64, '0'), ErrDigestInvalidLength()},
      {"sha256", ErrDigestInvalidFormat()},
      {":" + kHex64, ErrDigestInvalidFormat()},
      {"sha256:", ErrDigestInvalidFormat()},
      {"blake3:" + kHex64, ErrDigestUnsupported()},
      {"SHA256:" + kHex64, ErrDigestInvalidFormat()},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateDigest(c.in);
    // An error that tests as false means the digest is valid, so these rows require that none
    // comes back.
    if (!c.want) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << c.in << ": " << err.Message();
    }
  }
}

}  // namespace
}  // namespace engine::registry
