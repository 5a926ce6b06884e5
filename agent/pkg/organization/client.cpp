/*
 * Fetches organization records from the cloud API as JSON and decodes them into typed values. Both
 * public calls go through one helper that returns the bare cause; the caller logs it and adds the
 * prefix naming the call.
 */
#include "agent/pkg/organization/client.h"
#include "agent/pkg/transport/request.h"
#include "base/json/codec.h"

#ifndef QV_CLOUD_API_URL
#define QV_CLOUD_API_URL "https://api.quorvane.cloud"
#endif

namespace agent::organization {

namespace {

template <typename T>
base::Result<T> Get(const base::Context& ctx, const base::url::URL& base_url, const base::http::Client& client,
                    std::string_view path) {
  auto u = base_url.Parse(path);
  if (!u) return u.error();
  auto body = transport::GetJSON(ctx, client, *u);
  if (!body) return body.error();
  T out;
  if (auto err = base::json::Unmarshal(*body, &out)) return err;
  return out;
}

}  // namespace

base::Result<Settings> Client::GetSettings(const base::Context& ctx) const {
  auto s = Get<Settings>(ctx, url_, client_, "/settings");
  if (!s) {
    logger_.Error("Failed to retrieve organization settings", "err", s.error());
    return base::Wrap(s.error(), "settings");
  }
  return s;
}

base::Result<Organization> Client::GetCurrentOrganization(const base::Context& ctx) const {
  auto o = Get<Organization>(ctx, url_, client_, "/organizations/current");
  if (!o) {
    logger_.Error("Failed to get current organization", "err", o.error());
    return base::Wrap(o.error(), "current organization");
  }
  return o;
}

std::string DefaultURL() { return QV_CLOUD_API_URL; }

Client NewClient(logs::Slog logger, base::http::Client client, std::vector<Option> opts) {
  logger = logger.With("component", "organizations-client");
  base::url::URL u = transport::MustParseURL(logger, DefaultURL(), "Invalid default settings url");
  for (auto& o : opts) {
    // Calling an empty std::function would throw, so an empty option is skipped.
    if (!o) continue;
    // Each option's result is stored back before the next runs, so later options see and may
    // override earlier ones.
    std::tie(u, logger, client) = o(std::move(u), std::move(logger), std::move(client));
  }
  return Client(std::move(u), std::move(logger), std::move(client));
}

Option WithURL(const std::string& url) {
  // url is captured by value because the option outlives the call that made it; it is parsed only
  // when NewClient runs the option.
  return [url](base::url::URL, logs::Slog logger, base::http::Client client) {
    return std::make_tuple(transport::MustParseURL(logger, url, "Invalid settings url"), std::move(logger), std::move(client));
  };
}

}  // namespace agent::organization
