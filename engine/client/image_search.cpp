// Searching a registry for repositories, through the engine.
#include "engine/api/types/filters/args.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/responses.h"
#include "engine/client/client.h"
#include "engine/client/image_request.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace image = api::types::image;

// The engine does the registry lookup, so the credentials travel with this request as they do for
// a push.
std::pair<std::vector<image::SearchResult>, base::Error> Client::ImageSearch(const base::Context& ctx,
                                                                            std::string_view term,
                                                                            const image::SearchOptions& options) {
  base::url::Values query;
  query.Set("term", std::string(term));
  // A limit of zero or below sends no key, which leaves the number of results to the engine.
  if (options.Limit > 0) query.Set("limit", std::to_string(options.Limit));
  // Empty filters send no key, and an encoding failure returns before the request.
  if (options.Filters.Len() > 0) {
    auto text = api::types::filters::ToJSON(options.Filters);
    if (!text) return {{}, text.error()};
    query.Set("filters", *text);
  }
  // Decoding sees just the final answer: when the first is unauthorized and is retried,
  // sendWithPrivilegeRetry has already closed it.
  return decodeJSONAnswer<std::vector<image::SearchResult>>(
      sendWithPrivilegeRetry(ctx, options.RegistryAuth, options.PrivilegeFunc,
                             [&](const base::http::Header& headers) { return get(ctx, "/images/search", query, headers); }));
}

}  // namespace engine::client
