// The cloud's tokens read without their signature checked: three base64url
// segments (padding tolerated), a header that must be a JSON object with an
// algorithm, a payload read as claims. What parses writes back to compact
// form that parses the same; the errors never quote the token.
#include <string>

#include "agent/pkg/token/jwt.h"
#include "base/check.h"
#include "base/encoding.h"
#include "base/json/codec.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace token = agent::token;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string compact;
  if (mode & 1) {
    // The segments' contents, encoded here, so the JSON inside is reached.
    std::string header(in.Piece(1024));
    std::string payload(in.Piece(4096));
    std::string sig(in.Rest());
    compact = base::Base64Encode(header, base::kBase64RawURL) + "." +
              base::Base64Encode(payload, base::kBase64RawURL) + "." + base::Base64Encode(sig, base::kBase64RawURL);
    if (mode & 2) compact += "==";
  } else {
    compact = std::string(in.Rest());
  }

  auto jwt = token::ParseSigned(compact);
  if (!jwt) {
    // A token is a secret: its text is never in the error.
    if (compact.size() >= 16) QV_CHECK(jwt.error().Message().find(compact) == std::string::npos);
    return 0;
  }
  QV_CHECK(jwt->header.IsObject());
  auto claims = jwt->Claims();
  if (claims) QV_CHECK(claims->IsObject());

  auto marshalled = base::json::Marshal(jwt->header);
  QV_CHECK(marshalled.ok());
  const std::string& header_text = *marshalled;
  std::string again = base::Base64Encode(header_text, base::kBase64RawURL) + "." +
                      base::Base64Encode(jwt->payload, base::kBase64RawURL) + "." +
                      base::Base64Encode(jwt->signature, base::kBase64RawURL);
  auto back = token::ParseSigned(again);
  QV_CHECK(back.ok());
  QV_CHECK(back->payload == jwt->payload && back->signature == jwt->signature);
  auto back_text = base::json::Marshal(back->header);
  QV_CHECK(back_text.ok() && *back_text == header_text);
  return 0;
}
