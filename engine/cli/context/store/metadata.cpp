/*
 * Builds a store's Config from a list of endpoint getters; when two share a name, the later one
 * wins.
 */
#include "engine/cli/context/store/metadata.h"

namespace engine::cli::context::store {

Config NewConfig(TypeGetter contextType, std::vector<NamedTypeGetter> endpoints) {
  Config c{.contextType = std::move(contextType)};
  for (auto& e : endpoints) c.endpointTypes.insert_or_assign(std::move(e.name), std::move(e.typeGetter));
  return c;
}

}  // namespace engine::cli::context::store
