/*
 * Splits a compact JWT at its dots, decodes the three parts and checks that the header is an
 * object naming an algorithm. The payload is kept as decoded text and read as JSON when Claims is
 * called, so a token can parse here and still fail there.
 */
#include "agent/pkg/token/jwt.h"

#include <vector>

#include "base/encoding.h"
#include "base/json/codec.h"

namespace agent::token {

namespace {

// Segments are unpadded base64url; padding some writers add is tolerated.
base::Result<std::string> Segment(std::string_view s, const char* what) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto raw = base::Base64Decode(s, base::kBase64RawURL);
  // Names the failing part without quoting its text.
  if (!raw) return base::Wrap(raw.error(), std::string("jwt: ") + what);
  return raw;
}

}  // namespace

base::Result<SignedJWT> ParseSigned(std::string_view compact) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at each dot and keeps empty parts: "a.b" gives two, "a.b.c." gives four, and both are
  // refused below.
  for (;;) {
    size_t dot = compact.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(compact.substr(start));
      break;
    }
    parts.push_back(compact.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 3) return base::New("jwt: compact form must have three parts");
  auto header = Segment(parts[0], "header");
  if (!header) return header.error();
  auto payload = Segment(parts[1], "payload");
  if (!payload) return payload.error();
  auto signature = Segment(parts[2], "signature");
  if (!signature) return signature.error();
  SignedJWT out;
  // Unmarshal returns an error, so a true result means failure; IsObject then rejects valid JSON
  // such as a list.
  if (base::json::Unmarshal(*header, &out.header) || !out.header.IsObject())
    return base::New("jwt: header is not a JSON object");
  const base::json::Value* alg = out.header.Find("alg");
  if (!alg || !alg->IsString() || alg->AsString().empty()) return base::New("jwt: header has no algorithm");
  out.payload = std::move(*payload);
  out.signature = std::move(*signature);
  return out;
}

base::Result<base::json::Value> SignedJWT::Claims() const {
  // Decoded in place in the result: g++ 12 warns, wrongly, about moving a
  // freshly decoded Value into one.
  base::Result<base::json::Value> claims{base::json::Value()};
  // The payload is decoded again on each call; nothing is cached.
  if (auto err = base::json::Unmarshal(payload, &*claims)) return base::Wrap(err, "jwt: claims");
  if (!claims->IsObject()) return base::New("jwt: claims are not a JSON object");
  return claims;
}

}  // namespace agent::token
