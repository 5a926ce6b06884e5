/*
 * Finds the running container that should serve a local port. listContainers fetches the
 * candidates, portMapping::resolve runs each target's filter over them, keeps the oldest match per
 * target and then the oldest among the targets, and publicPort gives the host port of the winner.
 * Results hold copies of the container summaries, so the list need not outlive them. Finding
 * nothing shows as an empty list, a false flag or port 0, which callers have to check.
 */
#include "agent/pkg/services/target.h"

#include <algorithm>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/middleware.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"
#include "engine/registry/reference.h"

namespace agent::services {

namespace reg = engine::registry;

namespace {

// Looks at the container side only: a port that is exposed but not published, with public port 0,
// passes too. A summary without a port list never passes.
bool HasPrivatePort(const ContainerSummary& c, uint16_t port) {
  if (!c.Ports) return false;
  for (const auto& p : *c.Ports)
    if (p.PrivatePort == port) return true;
  return false;
}

// One matching label is enough, and a wanted label with an empty value accepts any value. With
// role=primary and tier="" wanted, a container with tier=x passes and one with just role=replica
// does not. The empty check comes first so that unlabelled containers pass when nothing is wanted.
bool MatchLabels(const std::map<std::string, std::string>& want, const ContainerSummary& c) {
  if (want.empty()) return true;
  if (!c.Labels) return false;
  for (const auto& [k, v] : want) {
    auto it = c.Labels->find(k);
    if (it != c.Labels->end() && (v.empty() || it->second == v)) return true;
  }
  return false;
}

// name read with the public registry and the tag "latest" filled in.
base::Result<reg::Reference> Complete(std::string_view name) {
  auto ref = reg::ParseNormalizedNamed(name);
  if (!ref) return ref.error();
  // A reference that already has a tag or a digest stays as it is.
  return reg::TagNameOnly(*ref);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first, as the unsigned subtraction would wrap around for a shorter s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool matchByImage(const std::vector<std::string>& names, const ContainerSummary& c) {
  if (names.empty()) return true;
  for (const auto& name : names) {
    auto want = Complete(name);
    // A name that can't be parsed is skipped, so one bad entry doesn't spoil the others.
    if (!want) continue;
    auto have = Complete(c.Image);
    if (!have) continue;
    if (want->String() == have->String()) return true;
    // A name written without its tag stands for every tag and digest of
    // its repository.
    if (want->IsTagged() && !want->IsDigested() && want->Tag() == reg::DefaultTag &&
        !EndsWith(name, reg::DefaultTag) && want->Name() == have->Name())
      return true;
  }
  return false;
}

// Keeping the list order matters, since ties in age go to the first entry.
std::vector<ContainerSummary> Target::filter(const std::vector<ContainerSummary>& containers) const {
  std::vector<ContainerSummary> out;
  for (const auto& c : containers)
    if (HasPrivatePort(c, ContainerPort) && matchByImage(ImageNames, c) && MatchLabels(Labels, c)) out.push_back(c);
  return out;
}

// The strict comparison keeps the earlier entry on a tie. The reference points into c and is valid
// only as long as c is.
const ContainerSummary& oldest(const std::vector<ContainerSummary>& c) {
  const ContainerSummary* best = &c.front();
  for (const auto& x : c)
    if (x.Created < best->Created) best = &x;
  return *best;
}

const resolvedTarget& oldestTarget(const std::vector<resolvedTarget>& r) {
  const resolvedTarget* best = &r.front();
  for (const auto& x : r)
    if (x.container.Created < best->container.Created) best = &x;
  return *best;
}

std::pair<resolvedTarget, bool> resolve(const Target& t, const std::vector<ContainerSummary>& containers) {
  auto kept = t.filter(containers);
  if (kept.empty()) return {resolvedTarget{}, false};
  // oldest refers into kept, which ends with this call, so the container is copied into the result
  // here.
  return {resolvedTarget{t.ServiceName, t.ContainerPort, oldest(kept)}, true};
}

std::pair<resolvedTarget, bool> portMapping::resolve(const logs::Slog& log,
                                                     const std::vector<ContainerSummary>& containers) const {
  std::vector<resolvedTarget> found;
  // The services:: prefix is needed, as the member resolve hides the free function.
  for (const auto& t : targets)
    if (auto [rt, ok] = services::resolve(t, containers); ok) found.push_back(std::move(rt));
  if (found.empty()) return {resolvedTarget{}, false};
  // Targets without a container don't count as contending, yet the line names every target of the
  // port.
  if (found.size() > 1)
    log.Warn("Multiple services contending for the same port", "services", targets.Names(), "port", localPort);
  return {oldestTarget(found), true};
}

// The first entry for the port decides, even if it is unpublished: 5432 listed with public port 0
// and then with 40001 gives 0, without a log line.
uint16_t resolvedTarget::publicPort() const {
  if (container.Ports)
    for (const auto& p : *container.Ports)
      if (p.PrivatePort == containerPort) return p.PublicPort;
  std::string name = container.Names && !container.Names->empty() ? container.Names->front() : "";
  logs::Logger().Error("Failed to find public port for target container", "private_port", containerPort, "id",
                       container.ID.substr(0, 12), "name", name);
  return 0;
}

std::vector<std::string> Targets::Names() const {
  std::vector<std::string> out;
  for (const auto& t : *this) out.push_back(t.ServiceName);
  return out;
}

bool Targets::equivalentTo(const Targets& other) const {
  if (size() != other.size()) return false;
  // Sorts copies, so neither side is changed. Labels need no sorting, being held in an ordered
  // map.
  auto ordered = [](const Targets& ts) {
    std::vector<Target> out(ts.begin(), ts.end());
    for (auto& t : out) std::sort(t.ImageNames.begin(), t.ImageNames.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const Target& a, const Target& b) { return a.ServiceName < b.ServiceName; });
    return out;
  };
  // One service binds a port once, so the names are unique here.
  return ordered(*this) == ordered(other);
}

std::vector<ContainerSummary> listContainers(const base::Context& ctx, const std::string& addr) {
  auto cli = velkor::NewInternalClient(addr);
  if (!cli) {
    logs::Logger().Error("Unable to create velkor client", "velkor_addr", addr, "err", cli.error().Message());
    return {};
  }
  engine::api::types::container::ListOptions opts;
  opts.Filters = engine::api::types::filters::NewArgs({engine::api::types::filters::Arg("status", "running")});
  auto [list, err] = (*cli)->ContainerList(ctx, opts);
  if (err) {
    // A listing cut short by the caller's own context is a normal end and logged at debug level;
    // other failures are warnings. Either way the caller gets an empty list, the same as when no
    // container runs.
    if (ctx.Err() && base::Is(err, base::ErrCanceled())) {
      logs::Logger().Debug("Containers listing cancelled");
    } else {
      logs::Logger().Warn("Unable to list running containers", "err", err.Message());
    }
    return {};
  }
  return list;
}

}  // namespace agent::services
