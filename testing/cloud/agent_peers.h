// The cloud peers an agent needs at its start, on loopback: the
// authorization server of the token check (TestCloud) and the lease
// service's zone list, telemetry sink and ingestion (LeaseService). Header only: the
// test links the agent's libraries through the component it tests.
//
//   auto peers = testing::cloud::AgentPeers::Start();
//   auto src = (*peers)->Source((*peers)->ServiceToken("rt-1", "svc|1"));
//   cfg->Override((*peers)->Overrides());
//
// Safe for use by several tasks at once, as its servers are.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/token/cloud_token.h"
#include "agent/pkg/token/settings.h"
#include "agent/pkg/token/sources.h"
#include "testing/cloud/cloud.h"
#include "testing/leaseservice/leaseservice.h"

namespace testing::cloud {

class AgentPeers {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<AgentPeers>> Start() {
    std::unique_ptr<AgentPeers> p(new AgentPeers());
    auto c = TestCloud::Start();
    if (!c) return c.error();
    p->cloud = std::move(*c);
    auto l = leaseservice::LeaseService::Start();
    if (!l) return l.error();
    p->leases = std::move(*l);
    p->settings = agent::token::DefaultSettings();
    p->settings.auth_url = p->cloud->AuthURL();
    p->settings.web_url = p->cloud->WebURL();
    p->settings.api_url = p->cloud->APIURL();
    p->settings.hub_url = p->cloud->HubURL();
    // The fixed callback ports are machine-wide; tests running side by side
    // would take them from each other.
    p->settings.callback_port = 0;
    return p;
  }

  // The cloud token text of a service account whose refresh token the
  // authorization server accepts.
  std::string ServiceToken(const std::string& refresh, const std::string& sub) {
    base::json::Value claims;
    claims["sub"] = sub;
    claims["name"] = "ci";
    claims[cloud->WebURL() + "/account_type"] = "service";
    claims[cloud->WebURL() + "/org_id"] = "org-1";
    cloud->AddRefreshToken(refresh, Account{settings.service_client_id, claims});
    return std::string(agent::token::kServiceTokenPrefix) + refresh;
  }
  // The cloud token text of a user account (as a sign-in in the browser
  // stores it) whose refresh token the authorization server accepts.
  std::string UserToken(const std::string& refresh, const std::string& sub) {
    base::json::Value claims;
    claims["sub"] = sub;
    claims["name"] = "Ada";
    claims[cloud->WebURL() + "/account_type"] = "user";
    claims[cloud->WebURL() + "/org_id"] = "org-1";
    cloud->AddRefreshToken(refresh, Account{settings.user_client_id, claims});
    return std::string(agent::token::kUserTokenPrefix) + refresh;
  }
  // A token text the authorization server refuses for good (invalid grant).
  std::string RevokedToken() const { return std::string(agent::token::kServiceTokenPrefix) + "revoked"; }

  // The sign-in chain for a token text, against the authorization server.
  agent::oauth2::TokenSourcePtr Source(const std::string& text) const {
    return agent::token::NewEphemeralSource(text, settings);
  }

  // Points the agent's configuration at the zone list, the telemetry sink
  // and the ingestion endpoints.
  std::map<std::string, agent::config::OverrideValue> Overrides() const {
    return {{"cloud.discovery.endpoint", leases->DiscoveryURL()},
            {"cloud.telemetry.endpoint", leases->TelemetryURL()},
            {"cloud.ingest.events.endpoint", leases->EventsURL()},
            {"cloud.ingest.errors.endpoint", leases->ErrorEventsURL()},
            {"cloud.ingest.usage.endpoint", leases->UsageURL()}};
  }

  // The environment that points the built program at these peers, as the
  // README tells a user to; usage events off.
  std::vector<std::string> ProgramEnv() const {
    return {"QX_DESKTOP_AUTH_URL=" + settings.auth_url,
            "QX_DESKTOP_WEB_URL=" + settings.web_url,
            "QX_DESKTOP_API_URL=" + settings.api_url,
            "QX_DESKTOP_HUB_URL=" + settings.hub_url,
            "QX_DESKTOP_HUB_INDEX_URL=" + settings.hub_url + "/v1/",
            "QX_DESKTOP_SERVICE_CLIENT_ID=" + settings.service_client_id,
            "QX_DESKTOP_USER_CLIENT_ID=" + settings.user_client_id,
            "QX_DESKTOP_ANALYTICS_TOKEN="};
  }

  std::unique_ptr<TestCloud> cloud;
  std::unique_ptr<leaseservice::LeaseService> leases;
  agent::token::Settings settings;

 private:
  AgentPeers() = default;
};

}  // namespace testing::cloud
