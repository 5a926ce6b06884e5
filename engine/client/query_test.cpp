/*
 * Checks the exact texts that the query helpers produce, and what they give for empty input.
 */
#include "engine/client/query.h"

#include <gtest/gtest.h>

#include "engine/client/errdefs.h"

namespace engine::client {
namespace {

TEST(GetFiltersQuery, SendsFiltersOnlyWhenThereAreAny) {
  auto [empty, err] = getFiltersQuery({});
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.empty());

  api::types::filters::Args args;
  args.Add("label", "a=b");
  args.Add("dangling", "true");
  auto [q, err2] = getFiltersQuery(args);
  EXPECT_FALSE(err2);
  // The keys come out sorted: \"dangling\" stands before \"label\" although it was added last.
  EXPECT_EQ(q.Get("filters"), R"({"dangling":{"true":true},"label":{"a=b":true}})");
}

// arm comes first in the input but would sort after amd, so the expected list proves first-seen
// order as well as the dropped repeat. The unset Variant of amd leaves no key in its JSON.
TEST(EncodePlatforms, GivesEachDistinctPlatformOnceInOrder) {
  Platform arm{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
  Platform amd{.Architecture = "amd64", .OS = "linux"};
  auto got = encodePlatforms({arm, amd, arm});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{R"({"architecture":"arm64","os":"linux","variant":"v8"})",
                                            R"({"architecture":"amd64","os":"linux"})"}));
  auto none = encodePlatforms({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace engine::client
