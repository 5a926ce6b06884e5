// Choosing the container behind a proxied port: the services that bind
// the port, the running containers each accepts (a published container
// port, an image, labels), the oldest of them, and the host port to dial.
//
//   auto containers = services::listContainers(ctx, "tcp://127.0.0.1:2375");
//   auto [rt, ok] = pm.resolve(log, containers);
//   if (ok) dial("localhost:" + std::to_string(rt.publicPort()));
//
// Everything here works on its arguments only; any task may call it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "base/context.h"
#include "engine/api/types/container/container.h"

namespace agent::services {

using ContainerSummary = engine::api::types::container::Summary;

// One service's claim on one local port.
struct Target {
  std::string ServiceName;
  std::vector<std::string> ImageNames;
  std::map<std::string, std::string> Labels;
  uint16_t ContainerPort = 0;

  friend bool operator==(const Target&, const Target&) = default;

  // The containers that may serve the target, in list order.
  std::vector<ContainerSummary> filter(const std::vector<ContainerSummary>& containers) const;
};

struct resolvedTarget {
  std::string serviceName;
  uint16_t containerPort = 0;
  ContainerSummary container;

  // The host port of the container's first entry for containerPort; 0 (and
  // an error line) when there is none.
  uint16_t publicPort() const;
};

// The oldest container that may serve t, if any.
std::pair<resolvedTarget, bool> resolve(const Target& t, const std::vector<ContainerSummary>& containers);

class Targets : public std::vector<Target> {
 public:
  using std::vector<Target>::vector;
  // The service names in order, as the logs show them.
  std::vector<std::string> Names() const;
  // The same targets whatever their order and the order of image names.
  bool equivalentTo(const Targets& other) const;
};

struct portMapping {
  uint16_t localPort = 0;
  Targets targets;

  // The target whose container was created first (first in order on a tie).
  std::pair<resolvedTarget, bool> resolve(const logs::Slog& log, const std::vector<ContainerSummary>& containers) const;
};

using portSet = std::map<uint16_t, portMapping>;

// Whether the container's image is one of names (any when names is empty):
// the same full reference, or the same repository when a name leaves its
// tag out.
bool matchByImage(const std::vector<std::string>& names, const ContainerSummary& c);

// The container created first (first listed on a tie); c is not empty.
const ContainerSummary& oldest(const std::vector<ContainerSummary>& c);

// The one whose container was created first (first on a tie); r not empty.
const resolvedTarget& oldestTarget(const std::vector<resolvedTarget>& r);

// The running containers of the engine at addr through the agent's own
// client; empty on any failure (logged).
std::vector<ContainerSummary> listContainers(const base::Context& ctx, const std::string& addr);

}  // namespace agent::services
