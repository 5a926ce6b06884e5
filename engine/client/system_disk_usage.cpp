// The space the engine uses.
#include "engine/api/types/system/disk_usage.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace system = api::types::system;

// Each entry of options.Types becomes its own type key, so volume and image give
// type=volume&type=image and an empty list sends no query. The lambda puts its prefix before the
// message of an answer that does not decode.
std::pair<system::DiskUsage, base::Error> Client::DiskUsage(const base::Context& ctx,
                                                           const system::DiskUsageOptions& options) {
  base::url::Values query;
  for (const auto& t : options.Types) query.Add("type", t);
  return decodeJSONAnswer<system::DiskUsage>(get(ctx, "/system/df", query), [](base::Error e) {
    return base::Errorf("Error retrieving disk usage: {}", e.Message());
  });
}

}  // namespace engine::client
