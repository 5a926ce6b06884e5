// The engine's system information and version.
#include "engine/api/types/system/info.h"
#include "engine/api/types/system/version.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace system = api::types::system;

std::pair<system::Info, base::Error> Client::Info(const base::Context& ctx) {
  ServerResponse r = get(ctx, "/info", {});
  const bool sent = !r.err;
  auto [info, err] = decodeJSONAnswer<system::Info>(std::move(r));
  // What was read before the failure comes back with it.
  if (sent && err) return {std::move(info), base::Errorf("Error reading remote info: {}", err.Message())};
  return {std::move(info), std::move(err)};
}

std::pair<system::Version, base::Error> Client::ServerVersion(const base::Context& ctx) {
  return decodeJSONAnswer<system::Version>(get(ctx, "/version", {}));
}

}  // namespace engine::client
