// The client of the cloud API's organization endpoints: the signed-in
// account's organization and the organization's settings, sent through a
// cloud HTTP client (token, identity headers).
//
//   organization::Client c = organization::NewClient(logger, transport::New(...));
//   auto org = c.GetCurrentOrganization(ctx);
//   if (org) menu.SetTitle(org->DisplayName());
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/pkg/logs/logger.h"
#include "agent/pkg/organization/organization.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"

namespace agent::organization {

// Receives the base URL, the logger and the HTTP client and returns them,
// possibly changed.
using Option = std::function<std::tuple<base::url::URL, logs::Slog, base::http::Client>(
    base::url::URL, logs::Slog, base::http::Client)>;

// A client of the organization endpoints; safe for use by several tasks.
class Client {
 public:
  Client(base::url::URL url, logs::Slog logger, base::http::Client client)
      : url_(std::move(url)), logger_(std::move(logger)), client_(std::move(client)) {}

  // GET /settings. Fails (logged at error) with "settings: <cause>".
  [[nodiscard]] base::Result<Settings> GetSettings(const base::Context& ctx) const;
  // GET /organizations/current. Fails (logged at error) with "current
  // organization: <cause>".
  [[nodiscard]] base::Result<Organization> GetCurrentOrganization(const base::Context& ctx) const;

  const base::url::URL& url() const { return url_; }

 private:
  base::url::URL url_;
  logs::Slog logger_;
  base::http::Client client_;
};

// The cloud API's root, from the build.
std::string DefaultURL();

// A client on the cloud API's root; the logger gets component
// "organizations-client"; options run in order after the defaults. Ends
// the process when the build's default URL does not parse.
Client NewClient(logs::Slog logger, base::http::Client client, std::vector<Option> opts = {});

// An option that sets the base URL (for tests and other deployments).
// Ends the process when url does not parse.
Option WithURL(const std::string& url);

}  // namespace agent::organization
