// Removing a service.
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

base::Error Client::ServiceRemove(const base::Context& ctx, std::string_view serviceID) {
  auto id = trimID("service", serviceID);
  if (!id) return id.error();
  ServerResponse r = delete_(ctx, "/services/" + *id, {});
  // Done on success and failure alike, because the answer's body is not read here and only the
  // error goes back.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
