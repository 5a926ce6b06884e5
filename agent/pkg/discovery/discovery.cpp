/*
 * Fetches the list of zones over HTTP and picks one of them, or returns a configured endpoint
 * without any fetch. Pick wraps the search in retries; each attempt calls pick, which has discover
 * fetch and parse the list anew, filters the zones, resolves their ping hosts and hands them to
 * race. Progress is reported to the keeper when there is one. The With methods change the object
 * in place, so they belong before the first search.
 */
#include "agent/pkg/discovery/discovery.h"

#include <fmt/format.h>

#include "agent/pkg/lease/requests/requests.h"
#include "base/io.h"
#include "base/json/codec.h"
#include "base/retry.h"

namespace agent::discovery {

namespace {

struct datacenterEntry {
  std::string ID;
  std::string PingEndpoint;
  std::string LeaseEndpoint;
};
QV_JSON_RECORD(datacenterEntry, QV_FIELD(ID, "ID"), QV_FIELD(PingEndpoint, "PingEndpoint"),
               QV_FIELD(LeaseEndpoint, "LeaseEndpoint"));

struct datacenters {
  std::vector<datacenterEntry> Datacenters;
};
QV_JSON_RECORD(datacenters, QV_FIELD(Datacenters, "Datacenters"));

// Cuts white space at both ends and keeps it inside: for " a b\n" b is 1 and e is 3, so three
// characters, "a b", remain. Text of white space only gives an empty string.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Hands a redirect answer back instead of following it; the status check in discover then rejects
// it, as it is not 200.
base::Error NeverRedirect(base::http::Request&, const std::vector<base::http::RequestPtr>&) {
  return base::http::ErrUseLastResponse();
}

}  // namespace

std::string ZonePickFailedError::Text() const { return "failed to pick a zone: " + last.Message(); }

// The count is the size of the excluded set given to pick: 0 gives the plain text, 2 gives "(2
// discarded due to previous error)".
std::string NoZonesError::Text() const {
  if (discarded == 0) return "no zones available";
  return fmt::format("no more zones available ({} discarded due to previous error)", discarded);
}

Cloud::Cloud(std::string u, logs::Slog l, std::shared_ptr<broker::EngineKeeper> k)
    : url(Trim(std::move(u))), keeper(std::move(k)), logger(std::move(l)), lookupIPv4(LookupIPv4) {}

// A non-empty endpoint makes Pick skip discovery, the retries and the excluded set.
Cloud& Cloud::WithOverride(std::string endpoint) {
  overrideEndpoint = std::move(endpoint);
  return *this;
}

Cloud& Cloud::WithHTTPClient(base::http::Client c) {
  client = std::move(c);
  // Must follow the assignment, which would otherwise bring in the given client's own redirect
  // rule.
  client.check_redirect = NeverRedirect;
  return *this;
}

Cloud& Cloud::WithCapability(std::string c) {
  capability = std::move(c);
  return *this;
}

std::shared_ptr<Cloud> New(std::string url, logs::Slog logger, std::shared_ptr<broker::EngineKeeper> keeper,
                           std::vector<Option> opts) {
  // Logged before url is moved into the new object.
  logger.Debug("Discovery endpoint", "url", url);
  auto c = std::make_shared<Cloud>(std::move(url), logger.With("component", "discovery"), std::move(keeper));
  // Options run in the order given on the finished object, so a later one overrides an earlier one
  // for the same field.
  for (auto& o : opts) o(*c);
  return c;
}

Option WithMaxAttempts(unsigned n) {
  return [n](Cloud& c) { c.maxAttempts = n; };
}

void Cloud::submit(keeper::Action action) const {
  // The keeper is optional; without one the action is dropped.
  if (keeper) keeper->Submit(std::move(action));
}

base::Result<std::vector<Cloud::parsedDatacenter>> Cloud::discover(const base::Context& ctx) const {
  namespace rq = lease::requests;
  datacenters doc;
  rq::Builder b(url);
  b.Client(client);
  if (!capability.empty()) b.Param("capability", capability);
  // Accepts status 200 alone. The body of another answer goes to the debug log, while the returned
  // error names just the status.
  b.AddValidator([this](base::http::Response& resp) -> base::Error {
    if (resp.status == 200) return base::Error();
    auto body = rq::Builder::ReadBody(resp);
    logger.Debug("Error discovery response", "status", resp.status, "content", Trim(body ? *body : ""));
    return base::Errorf("endpoints list: status={}", resp.status);
  });
  b.Handle([&doc](base::http::Response& resp) -> base::Error {
    auto body = rq::Builder::ReadBody(resp);
    if (!body) return base::Wrap(body.error(), "parse json");
    return base::Wrap(base::json::Unmarshal(*body, &doc), "parse json");
  });
  if (auto err = b.Fetch(ctx)) return base::Wrap(err, "discovery");

  std::vector<parsedDatacenter> out;
  for (const auto& dc : doc.Datacenters) {
    // An entry with an address that does not parse is skipped with a warning, so one bad entry out
    // of three still leaves two zones.
    auto ping = base::url::Parse(dc.PingEndpoint);
    if (!ping) {
      logger.Warn("Failed to parse ping endpoint, skip dc...", "id", dc.ID, "endpoint", dc.PingEndpoint, "err",
                  ping.error());
      continue;
    }
    auto lease = base::url::Parse(dc.LeaseEndpoint);
    if (!lease) {
      logger.Warn("Failed to parse lease endpoint, skip dc...", "id", dc.ID, "endpoint", dc.LeaseEndpoint, "err",
                  lease.error());
      continue;
    }
    // The capability used for the request travels with each zone, so that later steps can pass it
    // on.
    out.push_back(parsedDatacenter{dc.ID, std::move(*ping), std::move(*lease), capability});
  }
  logger.Debug("Zones returned", "count", out.size());
  return out;
}

base::Result<Datacenter> Cloud::Pick(const base::Context& ctx, const std::set<std::string>& excluded,
                                     int index) const {
  if (!overrideEndpoint.empty()) {
    std::string text = overrideEndpoint;
    if (!text.empty() && text.back() == '/') text.pop_back();
    auto u = base::url::Parse(text);
    if (!u) return base::Wrap(u.error(), "parse endpoint from config");
    submit(keeper::Action(broker::PickedServerAction{.Idx = index, .ID = "override", .Server = u->host}));
    return Datacenter{"override", u->String(), ""};
  }

  // Submitted once for the whole search, not once per attempt.
  submit(keeper::Action(broker::DiscoveryRequestedAction{.Idx = index}));
  namespace retry = base::retry;
  // Each attempt fetches the list again, so a retry sees changed zones. A NoZonesError ends the
  // search at once, while other errors, such as a failed fetch, are retried within maxAttempts.
  // Waits are based on 200 ms, capped at 3 s and free of jitter.
  auto got = retry::Do(
      ctx, [&] { return pick(ctx, excluded, index); }, retry::Attempts(maxAttempts),
      retry::Delay(std::chrono::milliseconds(200)), retry::DelayType(retry::BackOffDelay),
      retry::MaxDelay(std::chrono::seconds(3)), retry::MaxJitter(base::Duration(0)), retry::LastErrorOnly(true),
      retry::RetryIf([](const base::Error& err) { return base::As<NoZonesError>(err) == nullptr; }),
      retry::OnRetry([this](unsigned attempt, const base::Error& err) {
        logger.Info("Retrying an endpoint search", "attempt", attempt, "err", err);
      }));
  // Wraps the last attempt's error, whose text follows "failed to pick a zone: ".
  if (!got) return base::Make<ZonePickFailedError>(got.error());
  return got;
}

base::Result<Datacenter> Cloud::pick(const base::Context& ctx, const std::set<std::string>& excluded,
                                     int index) const {
  auto all = discover(ctx);
  if (!all) return base::Wrap(all.error(), "pick endpoint");

  auto web = [](const base::url::URL& u) { return u.scheme == "http" || u.scheme == "https"; };
  std::vector<parsedDatacenter> zones;
  for (auto& z : *all) {
    // Both addresses must be http or https; a zone with just one usable address is left out.
    if (!web(z.ping) || !web(z.lease)) continue;
    if (excluded.count(z.id)) continue;
    zones.push_back(std::move(z));
  }
  // Resolved once, before the race, so that no latency holds a lookup.
  for (auto& z : zones) {
    std::string host = z.ping.host;
    auto ips = lookupIPv4(ctx, host);
    if (!ips) {
      // A failed lookup does not drop the zone: it stays in the race under its host name.
      logger.Debug("Unable to resolve host to IP", "host", host, "err", ips.error());
      continue;
    }
    // Only the ping address gets the IP; the lease address keeps its host name.
    z.ping.host = ips->front();
  }
  // Checked after filtering, so it covers both an empty list and one whose zones were all excluded
  // or unusable.
  if (zones.empty()) return base::Make<NoZonesError>(static_cast<int>(excluded.size()));

  std::vector<std::string> ids;
  for (const auto& z : zones) ids.push_back(z.id);
  std::vector<logs::Attr> attrs{{"excluded", excluded.size()}, {"count", zones.size()}, {"index", index}};
  if (!capability.empty()) attrs.push_back({"capability", capability});
  // The full list of ids is added only when debug is enabled, which keeps the usual info line
  // short.
  if (logger.Enabled(logs::Level::Debug)) attrs.push_back({"zones", ids});
  logger.Info("Found eligible zones", attrs);

  return race(ctx, zones, index);
}

}  // namespace agent::discovery
