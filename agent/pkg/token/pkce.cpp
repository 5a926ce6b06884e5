/*
 * Builds a verifier letter by letter from cryptographic random bytes, then derives the challenge
 * from the finished text. A failed draw at any step ends the whole call with a wrapped error, so
 * no half-built value is returned.
 */
#include "agent/pkg/token/pkce.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace agent::token {

namespace {

constexpr std::string_view kVerifierLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr size_t kMinVerifier = 50;
constexpr size_t kExtraVerifier = 76;  // lengths 50 to 126

// A uniform integer in [0, n), n <= 256: bytes at or above the largest
// multiple of n are drawn again, so no value is favoured.
base::Result<size_t> RandomBelow(size_t n) {
  // For the 66 letters, 256 % 66 = 58 gives a limit of 198 = 3 * 66: a byte of 200 is drawn again,
  // 197 becomes 65. n must not be zero.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    auto b = base::RandomBytes(1);
    if (!b) return b.error();
    unsigned v = static_cast<unsigned char>((*b)[0]);
    if (v < limit) return v % n;
  }
}

base::Result<std::string> Verifier() {
  // The + 1 makes 76 itself possible, since RandomBelow excludes its bound.
  auto extra = RandomBelow(kExtraVerifier + 1);
  if (!extra) return base::Wrap(extra.error(), "verifier rnd range");
  std::string v;
  v.reserve(kMinVerifier + *extra);
  for (size_t i = 0; i < kMinVerifier + *extra; ++i) {
    auto k = RandomBelow(kVerifierLetters.size());
    if (!k) return base::Wrap(k.error(), "verifier rnd letters");
    v += kVerifierLetters[*k];
  }
  return v;
}

}  // namespace

std::string S256Challenge(std::string_view verifier) {
  return base::Base64Encode(base::SHA256Raw(verifier), base::kBase64RawURL);
}

base::Result<PKCE> NewPKCE() {
  auto v = Verifier();
  if (!v) return base::Wrap(v.error(), "pkce verifier");
  PKCE p;
  p.verifier = std::move(*v);
  // Hashes p.verifier, because v has been moved from.
  p.challenge = S256Challenge(p.verifier);
  return p;
}

base::Result<std::string> RandomHex(size_t n) {
  auto raw = base::RandomBytes(n / 2);
  if (!raw) return base::Wrap(raw.error(), fmt::format("random {}", n));
  return base::HexEncode(*raw);
}

}  // namespace agent::token
