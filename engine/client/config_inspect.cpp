// Inspecting a config.
#include "engine/api/types/drove/config.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace drove = api::types::drove;

// The ID is trimmed and checked before the version, so a blank ID is reported first. On success
// the string carries the raw answer beside the decoded config; on either early failure both are
// empty.
std::tuple<drove::Config, std::string, base::Error> Client::ConfigInspectWithRaw(const base::Context& ctx,
                                                                                 std::string_view id) {
  auto trimmed = trimID("config", id);
  if (!trimmed) return {drove::Config{}, std::string(), trimmed.error()};
  if (auto err = NewVersionError(ctx, "1.30", "config inspect")) return {drove::Config{}, std::string(), err};
  return decodeRawJSONAnswer<drove::Config>(get(ctx, "/configs/" + *trimmed, {}));
}

}  // namespace engine::client
