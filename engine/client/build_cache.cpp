// Cancelling a build and pruning the build cache.
#include "engine/api/types/build/cache.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/response.h"

namespace engine::client {

namespace build = api::types::build;

base::Error Client::BuildCancel(const base::Context& ctx, std::string_view id) {
  base::url::Values query;
  query.Set("id", std::string(id));
  // The id travels in the query; the null body means the POST has none.
  ServerResponse r = postRaw(ctx, "/build/cancel", query, nullptr);
  // An error status comes with its answer, so the answer is closed before r.err is looked at.
  ensureReaderClosed(r.resp);
  return r.err;
}

std::pair<build::CachePruneReport, base::Error> Client::BuildCachePrune(const base::Context& ctx,
                                                                       const build::CachePruneOptions& options) {
  // Checked first, so an engine below 1.31 never gets the prune request. A failed automatic
  // negotiation also ends the call here, with the ping's error.
  if (auto err = NewVersionError(ctx, "1.31", "build prune")) return {build::CachePruneReport{}, err};
  base::url::Values query;
  if (options.All) query.Set("all", "1");
  const std::pair<const char*, int64_t> space[] = {{"keep-storage", options.KeepStorage},
                                                   {"reserved-space", options.ReservedSpace},
                                                   {"max-used-space", options.MaxUsedSpace},
                                                   {"min-free-space", options.MinFreeSpace}};
  for (const auto& [key, value] : space) {
    // Zero counts as not set: with KeepStorage = 1024 and the others 0, only keep-storage=1024 is
    // sent.
    if (value != 0) query.Set(key, std::to_string(value));
  }
  // Always sent, empty when there are no filters, and always in the
  // current form: the builder never read the old one.
  auto f = api::types::filters::ToJSON(options.Filters);
  // Filters that cannot be encoded end the call before the prune request is sent.
  if (!f) return {build::CachePruneReport{}, base::Wrap(f.error(), "prune could not marshal filters option")};
  query.Set("filters", *f);
  // The function passed here words a decoding failure; decodeJSONAnswer takes over the answer that
  // postRaw returns.
  return decodeJSONAnswer<build::CachePruneReport>(postRaw(ctx, "/build/prune", query, nullptr), [](base::Error e) {
    return base::Wrap(e, "error retrieving disk usage");
  });
}

}  // namespace engine::client
