// Zone discovery: fetches the cloud service's zone list, drops the zones
// that cannot be used or that the caller excludes, and races pings against
// the rest under a growing deadline; the first zone to answer is picked and
// reported to the engine-state keeper with its latency. A configured
// override replaces all of that by one fixed zone.
//
//   auto cloud = discovery::New(url, logger, keeper);
//   cloud->WithHTTPClient(transport::New(...)).WithCapability("gpu");
//   auto zone = cloud->Pick(ctx, /*excluded=*/{}, /*index=*/0);
//   if (!zone) ... base::As<discovery::NoZonesError>(zone.error()) ...
//
// Configure a Cloud (With... calls) before its first use; afterwards it is
// only read, and several tasks may pick with one Cloud at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"

namespace agent::discovery {

// A picked zone.
struct Datacenter {
  std::string ID;             // "override" for the override, "cp0", "cp1"... from CPs
  std::string LeaseEndpoint;  // normalised URL text
  std::string Capability;
  friend bool operator==(const Datacenter&, const Datacenter&) = default;
};

// "failed to pick a zone": every failed pick has this kind, in front of the
// last attempt's error.
class ZonePickFailedError : public base::ErrorNode {
 public:
  explicit ZonePickFailedError(base::Error last) : last(std::move(last)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {last}; }
  base::Error last;
};

// No usable zone was left after filtering and exclusion.
class NoZonesError : public base::ErrorNode {
 public:
  explicit NoZonesError(int discarded) : discarded(discarded) {}
  // "no zones available", or "no more zones available (%d discarded due to
  // previous error)".
  std::string Text() const override;
  // The size of the excluded set.
  int Discarded() const { return discarded; }
  int discarded = 0;
};

// No zone answered a ping in any try.
class ZonesPingTimeoutError : public base::ErrorNode {
 public:
  std::string Text() const override { return "timed out reaching all ping endpoints"; }
};

class Cloud;
using Option = std::function<void(Cloud&)>;

class Cloud : public std::enable_shared_from_this<Cloud> {
 public:
  Cloud(std::string url, logs::Slog logger, std::shared_ptr<broker::EngineKeeper> keeper);

  // The override endpoint (empty: none).
  Cloud& WithOverride(std::string endpoint);
  // The client for the zone list and the pings; redirects are never
  // followed through it: a redirect answer comes back as it is.
  Cloud& WithHTTPClient(base::http::Client client);
  // The capability asked of the zone list (empty: none).
  Cloud& WithCapability(std::string capability);

  // A zone for slot index, avoiding the excluded zone ids. Fails with a
  // ZonePickFailedError around the last attempt's error (a NoZonesError
  // ends the pick at once), or "parse endpoint from config: ..." for an
  // override that does not parse.
  [[nodiscard]] base::Result<Datacenter> Pick(const base::Context& ctx, const std::set<std::string>& excluded,
                                              int index) const;
  // One entry per distinct lease endpoint of the zone list, the query of
  // each replaced by "zone=unspecified". Fails with "discovery: discovery:
  // <cause>".
  [[nodiscard]] base::Result<std::vector<Datacenter>> CPs(const base::Context& ctx) const;

  // Looks a host up as IPv4 addresses (tests replace it).
  using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)>;

  // Fields, set at construction and by the options.
  std::string url;
  unsigned maxAttempts = 65535;
  std::string overrideEndpoint;
  base::http::Client client;
  std::shared_ptr<broker::EngineKeeper> keeper;
  std::string capability;
  logs::Slog logger;
  LookupFunc lookupIPv4;

 private:
  struct parsedDatacenter {
    std::string id;
    base::url::URL ping;
    base::url::URL lease;
    std::string capability;
  };
  base::Result<std::vector<parsedDatacenter>> discover(const base::Context& ctx) const;
  base::Result<Datacenter> pick(const base::Context& ctx, const std::set<std::string>& excluded, int index) const;
  base::Result<Datacenter> race(const base::Context& ctx, const std::vector<parsedDatacenter>& zones,
                                int index) const;
  void submit(keeper::Action action) const;
};

// A new client for the zone list at url (white space trimmed), with a
// default HTTP client, 65535 attempts and the logger's component
// "discovery"; options apply in order.
std::shared_ptr<Cloud> New(std::string url, logs::Slog logger, std::shared_ptr<broker::EngineKeeper> keeper,
                           std::vector<Option> opts = {});

// The number of pick attempts (the self-check uses 2).
Option WithMaxAttempts(unsigned n);

// The IPv4 addresses of host, looked up under ctx. Fails with the
// resolver's error, or "zero length list of IPv4s returned for <host>".
[[nodiscard]] base::Result<std::vector<std::string>> LookupIPv4(const base::Context& ctx, const std::string& host);

}  // namespace agent::discovery
