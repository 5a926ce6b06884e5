/*
 * Turns filters and platforms into the texts that go into a request's query, with encodePlatforms
 * treating two platforms as equal when encodePlatform gives them the same JSON.
 */
#include "engine/client/query.h"

#include <set>

#include "base/json/codec.h"
#include "engine/client/errdefs.h"

namespace engine::client {

std::pair<base::url::Values, base::Error> getFiltersQuery(const api::types::filters::Args& f) {
  base::url::Values query;
  if (f.Len() > 0) {
    auto text = api::types::filters::ToJSON(f);
    if (!text) return {query, text.error()};
    query.Set("filters", *text);
  }
  return {query, base::Error()};
}

base::Result<std::string> encodePlatform(const Platform& p) {
  auto text = base::json::Marshal(p);
  if (!text)
    return base::WrapWithText(ErrInvalidArgument(),
                              fmt::format("{}: invalid platform: {}", ErrInvalidArgument().Message(), text.error().Message()));
  return *text;
}

base::Result<std::vector<std::string>> encodePlatforms(const std::vector<Platform>& platforms) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : platforms) {
    auto text = encodePlatform(p);
    if (!text) return text.error();
    // insert copies the text into seen and reports whether it was new, so the text can still be
    // moved out afterwards. For arm64, amd64, arm64 the third insert reports false and out keeps
    // two entries.
    if (seen.insert(*text).second) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace engine::client
