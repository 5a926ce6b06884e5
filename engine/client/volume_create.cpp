// Creating a volume.
#include "engine/api/types/volume/volume.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace volume = api::types::volume;

// The options travel as the JSON body, so default options still send `{}`. The empty braces are
// the query; the answer goes straight to the decoder.
std::pair<volume::Volume, base::Error> Client::VolumeCreate(const base::Context& ctx,
                                                           const volume::CreateOptions& options) {
  return decodeJSONAnswer<volume::Volume>(post(ctx, "/volumes/create", {}, options));
}

}  // namespace engine::client
