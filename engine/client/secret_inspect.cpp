// Inspecting a secret.
#include "engine/api/types/drove/secret.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

// The ID is checked before the version, so a blank one is reported as invalid even by a client at
// 1.24. An ID of " s1 " asks for /secrets/s1. The string returned is the body as received.
std::tuple<drove::Secret, std::string, base::Error> Client::SecretInspectWithRaw(const base::Context& ctx,
                                                                                 std::string_view id) {
  auto trimmed = trimID("secret", id);
  if (!trimmed) return {drove::Secret{}, std::string(), trimmed.error()};
  if (auto err = NewVersionError(ctx, "1.25", "secret inspect")) return {drove::Secret{}, std::string(), err};
  return decodeRawJSONAnswer<drove::Secret>(get(ctx, "/secrets/" + *trimmed, {}));
}

}  // namespace engine::client
