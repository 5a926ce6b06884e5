// The account's usage quota (the cloud service's metering of worker time)
// and the engine-state subscription that re-checks it after lease events
// and puts the result into the engine state as a QuotaUpdateAction.
//
//   auto quota = billing::NewClient(transport::New(...), logger);
//   keeper->Subscribe(billing::NewSubscription(ctx, logger, quota, keeper));
//   auto q = quota->GetQuota(ctx);         // q->IsEnabled(), q->TimeRemaining()
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/logs/logger.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/url/url.h"

namespace agent::billing {

struct Quota {
  int64_t UsedSeconds = 0;
  int64_t TotalSeconds = 0;  // -1: no quota is enforced

  bool IsEnabled() const { return TotalSeconds != -1; }
  // Zero when used up (or not enforced), else what is left.
  base::Duration TimeRemaining() const;
  friend bool operator==(const Quota&, const Quota&) = default;
};
QV_JSON_RECORD(Quota, QV_FIELD(UsedSeconds, "usedSeconds"), QV_FIELD(TotalSeconds, "totalSeconds"));

// {0, -1}: what a failed or empty answer stands for.
inline constexpr Quota kNotEnforced{0, -1};

class QuotaClient {
 public:
  virtual ~QuotaClient() = default;
  // The account's quota (kNotEnforced when the service enforces none).
  // Fails with "quota: <cause>"; callers then take kNotEnforced.
  [[nodiscard]] virtual base::Result<Quota> GetQuota(const base::Context& ctx) = 0;
};

using QuotaClientPtr = std::shared_ptr<QuotaClient>;

// Receives the base URL, the logger and the HTTP client and returns them,
// possibly changed.
using Option = std::function<std::tuple<base::url::URL, logs::Slog, base::http::Client>(
    base::url::URL, logs::Slog, base::http::Client)>;

// The client of GET /billing/usage/quota; safe for use by several tasks.
class Client final : public QuotaClient {
 public:
  Client(base::url::URL url, logs::Slog logger, base::http::Client client)
      : url_(std::move(url)), logger_(std::move(logger)), client_(std::move(client)) {}
  base::Result<Quota> GetQuota(const base::Context& ctx) override;
  const base::url::URL& url() const { return url_; }

 private:
  base::url::URL url_;
  logs::Slog logger_;
  base::http::Client client_;
};

// The cloud API's root with the path "/", from the build.
std::string DefaultURL();

// A client on the cloud API's root; the logger gets component "billing";
// options run in order after the defaults. Ends the process when the
// build's default URL does not parse.
std::shared_ptr<Client> NewClient(base::http::Client client, logs::Slog logger, std::vector<Option> opts = {});

// An option that sets the base URL. Ends the process when url does not
// parse.
Option WithURL(const std::string& url);

// A subscription for the engine-state keeper: on the keeper's first call,
// ObtainedLeaseAction, ExtendedLeaseAction and RuntimeChangedAction it
// starts a task that asks client under ctx and, when the enabled flag or
// the remaining time differ from the quota of the state it was called
// with, submits a QuotaUpdateAction to keeper. Other actions are ignored.
keeper::Subscription<broker::EngineState> NewSubscription(const base::Context& ctx, logs::Slog logger,
                                                          QuotaClientPtr client,
                                                          std::shared_ptr<broker::EngineKeeper> keeper);

namespace detail {
// Whether the subscription re-checks the quota after action.
bool Triggers(const keeper::Action& action);
// The re-check itself, on the caller's task: returns once any action it
// submits has been taken by the keeper.
void CheckQuota(const base::Context& ctx, const logs::Slog& logger, QuotaClient& client,
                broker::EngineKeeper& keeper, const broker::Quota& held);
}  // namespace detail

}  // namespace agent::billing
