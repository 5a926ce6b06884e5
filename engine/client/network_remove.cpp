// Removing a network.
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

base::Error Client::NetworkRemove(const base::Context& ctx, std::string_view networkID) {
  auto id = trimID("network", networkID);
  if (!id) return id.error();
  ServerResponse r = delete_(ctx, "/networks/" + *id, {});
  // The answer is closed whether or not the removal worked; the caller learns the outcome from the
  // error alone.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
