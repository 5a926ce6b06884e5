/*
 * Provides the build's default settings and keeps one process-wide copy that callers can read or
 * replace. Each address and client identifier is a macro that the build may define beforehand; the
 * value here is used otherwise.
 */
#include "agent/pkg/token/settings.h"

#include <mutex>

#ifndef QV_CLOUD_AUTH_URL
#define QV_CLOUD_AUTH_URL "https://auth.quorvane.cloud"
#endif
#ifndef QV_CLOUD_WEB_URL
#define QV_CLOUD_WEB_URL "https://app.quorvane.cloud"
#endif
#ifndef QV_CLOUD_API_URL
#define QV_CLOUD_API_URL "https://api.quorvane.cloud"
#endif
#ifndef QV_HUB_URL
#define QV_HUB_URL "https://hub.velkor.com"
#endif
#ifndef QV_HUB_INDEX_URL
#define QV_HUB_INDEX_URL "https://index.velkor.com/v1/"
#endif
#ifndef QV_OAUTH_USER_CLIENT_ID
#define QV_OAUTH_USER_CLIENT_ID ""
#endif
#ifndef QV_OAUTH_SERVICE_CLIENT_ID
#define QV_OAUTH_SERVICE_CLIENT_ID ""
#endif

namespace agent::token {

namespace {

struct Holder {
  std::mutex mu;
  Settings settings = DefaultSettings();
};

Holder& Held() {
  // Made at first use and never deleted, so tasks still running at process exit can go on using
  // the mutex and the settings.
  static Holder* h = new Holder();
  return *h;
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.auth_url = QV_CLOUD_AUTH_URL;
  s.web_url = QV_CLOUD_WEB_URL;
  s.api_url = QV_CLOUD_API_URL;
  s.hub_url = QV_HUB_URL;
  s.index_url = QV_HUB_INDEX_URL;
  s.user_client_id = QV_OAUTH_USER_CLIENT_ID;
  s.service_client_id = QV_OAUTH_SERVICE_CLIENT_ID;
  return s;
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lk(Held().mu);
  // The copy is made before the lock is released, so a later SetSettings does not change what the
  // caller holds.
  return Held().settings;
}

void SetSettings(Settings settings) {
  std::lock_guard<std::mutex> lk(Held().mu);
  Held().settings = std::move(settings);
}

}  // namespace agent::token
