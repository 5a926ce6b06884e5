/*
 * Reduces the discovered zones to one entry per distinct lease address, in discovery order.
 */
#include <set>

#include <fmt/format.h>

#include "agent/pkg/discovery/discovery.h"

namespace agent::discovery {

base::Result<std::vector<Datacenter>> Cloud::CPs(const base::Context& ctx) const {
  auto zones = discover(ctx);
  if (!zones) return base::Wrap(zones.error(), "discovery");
  std::vector<Datacenter> out;
  std::set<std::string> seen;
  for (const auto& z : *zones) {
    base::url::URL u = z.lease;
    // Giving all addresses the same query makes those that differed only there equal, so the set
    // drops the repeats.
    u.raw_query = "zone=unspecified";
    u.force_query = false;
    std::string key = u.String();
    if (!seen.insert(key).second) continue;
    // Numbered by entries kept, so skipped repeats leave no gaps: cp0, cp1, cp2.
    out.push_back(Datacenter{fmt::format("cp{}", out.size()), key, z.capability});
  }
  return out;
}

}  // namespace agent::discovery
