/*
 * Checks the challenge against a known pair and the random values by their properties, since their
 * content can't be predicted: length, alphabet, a challenge that matches its verifier, and no
 * repeats.
 */
#include "agent/pkg/token/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace agent::token {
namespace {

TEST(PKCETest, ChallengeIsTheUnpaddedURLSafeSHA256OfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, VerifiersUseUnreservedCharactersAndAllowedLengths) {
  const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = NewPKCE();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_GE(p->verifier.size(), 50u);
    EXPECT_LE(p->verifier.size(), 126u);
    EXPECT_EQ(p->verifier.find_first_not_of(allowed), std::string::npos) << p->verifier;
    EXPECT_EQ(p->challenge, S256Challenge(p->verifier));
    EXPECT_EQ(p->method, "S256");
    seen.insert(p->verifier);
  }
  // Each verifier has at least 50 letters drawn from 66, so a repeat by chance is practically
  // impossible and would point to a broken random source.
  EXPECT_EQ(seen.size(), 200u) << "verifiers repeat";
}

TEST(PKCETest, StateIsLowerCaseHexOfTheAskedLength) {
  // 20 digits stand for 10 random bytes, two digits a byte.
  auto a = RandomHex(20);
  auto b = RandomHex(20);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace agent::token
