// The fixed settings of the sign-in package: the cloud service's base
// addresses, the OAuth client identifiers, the HTTP client toward the
// authorization server, and the clock and jitter of the retries. The build
// gives the defaults; tests hand their own to the constructors or install
// them process-wide.
//
//   token::Settings s = token::DefaultSettings();
//   s.auth_url = cloud->AuthURL();
//   auto src = token::NewSource(stored, saver, s);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace base::http {
class Client;
}

namespace agent::token {

// Thread-safety: a plain value; any task may read one nobody changes.
struct Settings {
  // Base addresses, without a trailing slash.
  std::string auth_url;  // the authorization server: token endpoint at /oauth/token
  std::string web_url;   // the web application: names the cloud's own claims
  std::string api_url;   // the cloud API
  std::string hub_url;   // the engine hub: names its account claim, serves its logins
  // The hub's registry index address (https, path /v1/): the key of the hub
  // login in the CLI credential stores.
  std::string index_url;
  // OAuth client identifiers of the two token kinds (public identifiers,
  // not secrets).
  std::string user_client_id;
  std::string service_client_id;
  // The client for the authorization server; null: OAuthHTTPClient().
  std::shared_ptr<const base::http::Client> oauth_client;
  // Time for token validity and the retry waits; must outlive the sources.
  base::Clock* clock = &base::RealClock();
  // The retry's jitter: given the maximum, an extra wait in [0, max).
  // Empty: a random one.
  std::function<base::Duration(base::Duration)> jitter;
  // The first of the ten loopback ports the browser sign-in's callback
  // server tries, in order. 0: each try takes a port the system picks
  // (tests, which run side by side).
  int callback_port = 12000;
};

// Any task may call these at once: the process-wide settings are guarded by
// a mutex.
// The build's settings.
Settings DefaultSettings();
// The settings in force for callers that pass none (the build's until
// SetSettings).
Settings CurrentSettings();
void SetSettings(Settings settings);

}  // namespace agent::token
