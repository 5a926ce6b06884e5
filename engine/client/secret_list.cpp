// Listing the cluster's secrets.
#include "engine/api/types/drove/secret.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/query.h"

namespace engine::client {

namespace drove = api::types::drove;

// Both the version gate and the encoding of the filters can fail, and either one returns before a
// request is made. A name filter of pw is sent as filters={"name":{"pw":true}}.
std::pair<std::vector<drove::Secret>, base::Error> Client::SecretList(const base::Context& ctx,
                                                                      const drove::SecretListOptions& options) {
  if (auto err = NewVersionError(ctx, "1.25", "secret list")) return {{}, err};
  auto [query, err] = getFiltersQuery(options.Filters);
  if (err) return {{}, err};
  return decodeJSONAnswer<std::vector<drove::Secret>>(get(ctx, "/secrets", query));
}

}  // namespace engine::client
