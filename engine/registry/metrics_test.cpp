/*
 * Checks metric names, descriptions and totals through the public calls, first on a local
 * Namespace and then on the process-wide storage namespace.
 */
#include "engine/registry/metrics.h"

#include <gtest/gtest.h>

namespace engine::registry {
namespace {

TEST(Metrics, ACounterIsNamedByItsNamespaceAndCountedPerLabelValue) {
  Namespace ns("app", "cache", {{"instance", "a"}});
  auto hits = ns.NewLabeledCounter("lookup", "Lookups by result", {"result"});
  hits->WithValues({"hit"})->Inc();
  // Equal label values reach the same counter, so the earlier 1 plus 2 and 0.5 makes the 3.5
  // expected below.
  hits->WithValues({"hit"})->Inc({2, 0.5});
  hits->WithValues({"miss"})->Inc();

  std::vector<MetricDesc> descs;
  ns.Describe(descs);
  ASSERT_EQ(descs.size(), 1u);
  EXPECT_EQ(descs[0], (MetricDesc{.FullName = "app_cache_lookup_total",
                                  .Help = "Lookups by result",
                                  .ConstLabels = {{"instance", "a"}},
                                  .VariableLabels = {"result"}}));

  std::vector<Sample> samples;
  ns.Collect(samples);
  // The order can be relied on: the family keeps its counters in a map sorted by label values,
  // which puts "hit" before "miss".
  EXPECT_EQ(samples, (std::vector<Sample>{
                         {"app_cache_lookup_total", {{"instance", "a"}, {"result", "hit"}}, 3.5},
                         {"app_cache_lookup_total", {{"instance", "a"}, {"result", "miss"}}, 1},
                     }));
}

TEST(Metrics, TheStorageCacheCounterExistsFromTheStart) {
  std::vector<MetricDesc> descs;
  StorageNamespace().Describe(descs);
  // Without this flag the test would pass when no description has the name.
  bool found = false;
  for (const auto& d : descs) {
    if (d.FullName != "registry_storage_cache_total") continue;
    found = true;
    EXPECT_EQ(d.Help, "The number of cache request received");
    EXPECT_EQ(d.VariableLabels, std::vector<std::string>{"type"});
    EXPECT_TRUE(d.ConstLabels.empty());
  }
  EXPECT_TRUE(found);
  auto hit = CacheCount()->WithValues({"Hit"});
  // The counter is shared by the whole process, so only the difference is checked, not a total of
  // 1.
  double before = hit->Value();
  hit->Inc();
  EXPECT_EQ(hit->Value(), before + 1);
}

}  // namespace
}  // namespace engine::registry
