/*
 * Fetches the account's quota as JSON and turns it into a Quota. NewClient settles URL, logger and
 * HTTP client once, and GetQuota then only reads them. Each failure on the way is returned with
 * the prefix "quota", unlogged.
 */
#include "agent/pkg/billing/billing.h"
#include "agent/pkg/transport/request.h"
#include "base/json/codec.h"

#ifndef QV_CLOUD_API_URL
#define QV_CLOUD_API_URL "https://api.quorvane.cloud/"
#endif

namespace agent::billing {

namespace {

struct QuotaAnswer {
  std::string OrgID;
  std::string UserID;
  // Empty for a missing or null member. The type is qualified because the member has the same
  // name.
  std::optional<billing::Quota> Quota;
};
QV_JSON_RECORD(QuotaAnswer, QV_FIELD(OrgID, "orgId"), QV_FIELD(UserID, "userId"), QV_FIELD(Quota, "quota"));

}  // namespace

base::Duration Quota::TimeRemaining() const {
  // With -1 for the total and no negative use, this also yields zero for an unenforced quota.
  if (TotalSeconds < UsedSeconds) return base::Duration(0);
  return std::chrono::seconds(TotalSeconds - UsedSeconds);
}

base::Result<Quota> Client::GetQuota(const base::Context& ctx) {
  auto u = url_.Parse("/billing/usage/quota");
  if (!u) return base::Wrap(u.error(), "quota");
  auto body = transport::GetJSON(ctx, client_, *u);
  if (!body) return base::Wrap(body.error(), "quota");
  QuotaAnswer a;
  if (auto err = base::json::Unmarshal(*body, &a)) return base::Wrap(err, "quota");
  if (a.Quota) {
    logger_.Trace("Received quota response", "org_id", a.OrgID, "user_id", a.UserID, "used_seconds",
                  a.Quota->UsedSeconds, "total_seconds", a.Quota->TotalSeconds);
    return *a.Quota;
  }
  logger_.Trace("No quota enforced", "org_id", a.OrgID, "user_id", a.UserID);
  return kNotEnforced;
}

std::string DefaultURL() { return QV_CLOUD_API_URL; }

std::shared_ptr<Client> NewClient(base::http::Client client, logs::Slog logger, std::vector<Option> opts) {
  // Set before the options run, so their own messages carry the component too.
  logger = logger.With("component", "billing");
  base::url::URL u = transport::MustParseURL(logger, DefaultURL(), "Invalid default billing url");
  for (auto& o : opts) {
    // Calling an empty std::function would throw.
    if (!o) continue;
    std::tie(u, logger, client) = o(std::move(u), std::move(logger), std::move(client));
  }
  return std::make_shared<Client>(std::move(u), std::move(logger), std::move(client));
}

Option WithURL(const std::string& url) {
  return [url](base::url::URL, logs::Slog logger, base::http::Client client) {
    // The parse happens when NewClient runs the option, not when WithURL is called. The moves take
    // effect only as the tuple is built, after MustParseURL has used logger.
    return std::make_tuple(transport::MustParseURL(logger, url, "Invalid billing url"), std::move(logger), std::move(client));
  };
}

}  // namespace agent::billing
