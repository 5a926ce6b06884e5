// Usage analytics: three events for the analytics service's track
// endpoint. A report only queues its event and returns: one task sends the
// queued events in order, each exchange bounded by a few seconds, so no
// caller (the start-up, a menu click, the sign-in) ever waits for the
// service. A full queue drops the event. Failures are logged at debug and
// never retried. With an empty project token nothing is queued at all.
// At exit StopAnalytics gives what is queued a short deadline.
//
//   reporting::ReportInstallationID(store.InstallationID());
//   reporting::ReportMenuItemClicked(iid, "reuse-containers", true, false);
//   reporting::StopAnalytics(base::WithTimeout(base::Background(), 1s).first);
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace agent::reporting {

// One POST to the service; the answer's status and body, or the transport's error.
struct SenderAnswer {
  int status = 0;
  std::string body;
};
class AnalyticsSender {
 public:
  virtual ~AnalyticsSender() = default;
  [[nodiscard]] virtual base::Result<SenderAnswer> Post(const base::Context& ctx, const std::string& url,
                                                        const std::string& content_type, std::string body) = 0;
};

// A sender on the project's HTTP client (proxies from the environment,
// certificates checked against the system's roots), each exchange bounded
// by 30 seconds besides the caller's context.
std::shared_ptr<AnalyticsSender> NewHTTPSender();

struct AnalyticsSettings {
  std::string token;  // the project token; empty turns analytics off
  std::string host;   // the ingestion host, "https://..." (tests: a loopback server)
  std::shared_ptr<AnalyticsSender> sender;  // null: NewHTTPSender()
};

// The build's settings: token and host from the build (by default the
// product's project token and the service's public host).
AnalyticsSettings DefaultAnalyticsSettings();

// Replaces the settings of the process's analytics client; the next report
// uses them. Until then the build's settings apply.
void SetAnalyticsSettings(AnalyticsSettings settings);

// A property value of an event: text or flag.
struct Property {
  std::string key;
  std::variant<std::string, bool> value;
};

// The client of the analytics service. Safe for use by several tasks.
class AnalyticsClient {
 public:
  explicit AnalyticsClient(AnalyticsSettings settings);

  // Sends one event for distinct_id with the properties, plus the token,
  // distinct_id and the client's library name and version.
  [[nodiscard]] base::Error Track(const base::Context& ctx, const std::string& event, const std::string& distinct_id,
                                  const std::vector<Property>& properties) const;
  // Makes alias another name of distinct_id.
  [[nodiscard]] base::Error Alias(const base::Context& ctx, const std::string& distinct_id,
                                  const std::string& alias) const;

  bool enabled() const { return !settings_.token.empty(); }

 private:
  AnalyticsSettings settings_;
};

inline constexpr const char* kEventStarted = "quorvane_desktop_started";
inline constexpr const char* kEventAuthenticated = "quorvane_desktop_authenticated";
inline constexpr const char* kEventMenuItemClicked = "quorvane_desktop_menu_item_clicked";

// The queue's size: events beyond it, while the service is slow, are dropped.
inline constexpr size_t kAnalyticsQueue = 64;

// "quorvane_desktop_started" with installation_id and user_agent.
void ReportInstallationID(const std::string& installation_id);
// "quorvane_desktop_authenticated" with installation_id, user_agent and
// user_id; then makes user_id an alias of the installation id.
void ReportSuccessfulAuthentication(const std::string& installation_id, const std::string& user_id);
// "quorvane_desktop_menu_item_clicked" with menu_item_id, installation_id,
// user_agent, checked and disabled.
void ReportMenuItemClicked(const std::string& installation_id, const std::string& menu_item_id, bool checked,
                           bool disabled);

// Returns once every event queued before the call has been sent (or has
// failed), or when ctx ends.
void FlushAnalytics(const base::Context& ctx);
// At exit: FlushAnalytics(ctx), then ends the sending task (an exchange
// still under way is cut short). Later reports are dropped.
void StopAnalytics(const base::Context& ctx);

}  // namespace agent::reporting
