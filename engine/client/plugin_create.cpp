// Creating a plugin from a packed build context.
#include "engine/api/types/plugin.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace types = api::types;

base::Error Client::PluginCreate(const base::Context& ctx, base::http::BodyPtr createContext,
                                 const types::PluginCreateOptions& options) {
  base::http::Header headers;
  // The body is passed on unread, so this header is what declares it a tar, and the caller must
  // supply one. This function's handle on createContext moves into the request.
  headers.Set("Content-Type", "application/x-tar");
  base::url::Values query;
  query.Set("name", options.RepoName);
  ServerResponse r = postRaw(ctx, "/plugins/create", query, std::move(createContext), headers);
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
