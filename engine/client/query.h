// Query parameters shared by the engine operations: filter arguments and
// platforms in the forms the engine reads.
//
//   auto [q, err] = client::getFiltersQuery(args);
//   if (err) return err;
//   auto platforms = client::encodePlatforms({p});   // JSON texts
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url/values.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/platform.h"

namespace engine::client {

// "filters" = the JSON form of f when it has keys, else no parameters. An
// encoding error comes with the parameters built so far.
[[nodiscard]] std::pair<base::url::Values, base::Error> getFiltersQuery(const api::types::filters::Args& f);

// The JSON text of p. Fails with "invalid argument: invalid platform:
// <cause>", of the invalid-argument kind.
[[nodiscard]] base::Result<std::string> encodePlatform(const Platform& p);
// The texts of platforms, equal texts once, in the order first seen. The
// first encoding error ends the call.
[[nodiscard]] base::Result<std::vector<std::string>> encodePlatforms(const std::vector<Platform>& platforms);

}  // namespace engine::client
