/*
 * Sets up the lease client and converts between service data and what its callers use. The factory
 * prepares the logger and hands everything on to the constructor, which only stores it. The two
 * conversions are free functions that need no client: one puts a public key into text form, the
 * other turns the body of a refused request into an error with a title and a message for the user.
 */
#include "agent/pkg/lease/client.h"

#include "agent/pkg/lease/wire.h"
#include "base/encoding.h"
#include "base/json/codec.h"

namespace agent::lease {

namespace {
constexpr const char* kGenericDenial =
    "This account is denied further access to the service. Please upgrade to continue.";
}  // namespace

Client::Client(base::http::Client client, logs::Slog logger, std::string velkor_events_endpoint,
               std::string error_events_endpoint, std::string usage_endpoint,
               std::function<void(const std::string&)> notifications, std::shared_ptr<broker::EngineKeeper> keeper)
    : client_(std::move(client)),
      velkorEventsIngestionEndpoint_(std::move(velkor_events_endpoint)),
      errorEventsIngestionEndpoint_(std::move(error_events_endpoint)),
      usageIngestionEndpoint_(std::move(usage_endpoint)),
      keeper_(std::move(keeper)),
      notifications_(std::move(notifications)),
      logger_(std::move(logger)) {}

// Unlike a direct construction, this adds the component attribute to the logger.
std::shared_ptr<Client> NewClient(base::http::Client client, logs::Slog logger, std::string velkor_events_endpoint,
                                  std::string error_events_endpoint, std::string usage_endpoint,
                                  std::function<void(const std::string&)> notifications,
                                  std::shared_ptr<broker::EngineKeeper> keeper) {
  return std::make_shared<Client>(std::move(client), logger.With("component", "lease-client"),
                                  std::move(velkor_events_endpoint), std::move(error_events_endpoint),
                                  std::move(usage_endpoint), std::move(notifications), std::move(keeper));
}

// The wire form is raw bytes, so it is encoded to fit in a string.
SSHPubKey ToSSHPubKey(const SSHPublicKey& key) { return SSHPubKey{key.Type, base::Base64Encode(key.Wire)}; }

// Gives a LeaseDeniedError on every path, even for a body that does not parse. The logged status
// is fixed at 402, so callers should pass only bodies of such responses.
base::Error DenialFromProblem(const logs::Slog& logger, const std::string& body) {
  ProblemResponse problem;
  if (auto err = base::json::Unmarshal(body, &problem)) {
    logger.Warn("Failed to unmarshal payment required response", "status", 402, "err", err);
    return base::Make<LeaseDeniedError>("Payment required", kGenericDenial);
  }
  // Stays empty when the detail is absent or not a string, which leads to the general denial at
  // the end.
  std::string reason;
  if (auto it = problem.Details.find("reason"); it != problem.Details.end() && it->second.IsString()) {
    reason = it->second.AsString();
  }
  if (reason == "QUOTA") {
    return base::Make<LeaseDeniedError>(
        "Service quota exceeded",
        "You\u2019ve reached the monthly limit of cloud runtime. Consider upgrading for unlimited cloud usage, or run "
        "containers locally.");
  }
  if (reason == "DISABLED") {
    return base::Make<LeaseDeniedError>("Service disabled",
                                        "Service access has been disabled for this organization. Please switch "
                                        "accounts or contact an account administrator for access.");
  }
  // An unknown reason still shows the title the service sent, beside the generic text.
  return base::Make<LeaseDeniedError>(problem.Title, kGenericDenial);
}

}  // namespace agent::lease
