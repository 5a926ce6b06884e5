// Inspecting a volume.
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace volume = api::types::volume;

// An ID that trimID rejects returns before any request, with an empty volume and empty raw text.
// Otherwise the body comes back as received, even when decoding it fails.
std::tuple<volume::Volume, std::string, base::Error> Client::VolumeInspectWithRaw(const base::Context& ctx,
                                                                                  std::string_view volumeID) {
  auto id = trimID("volume", volumeID);
  if (!id) return {volume::Volume{}, std::string(), id.error()};
  return decodeRawJSONAnswer<volume::Volume>(get(ctx, "/volumes/" + *id, {}));
}

// Drops the raw body and keeps the other two results, the ID check included.
std::pair<volume::Volume, base::Error> Client::VolumeInspect(const base::Context& ctx, std::string_view volumeID) {
  auto [v, raw, err] = VolumeInspectWithRaw(ctx, volumeID);
  return {std::move(v), std::move(err)};
}

}  // namespace engine::client
