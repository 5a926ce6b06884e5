// The round trippers behind a built client, and the origin mark that
// redirected requests carry. Internal to this folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/transport/transport.h"
#include "base/http/transport.h"

namespace agent::transport {

// The scheme, host and effective port a request is for.
struct Origin {
  std::string scheme;
  std::string host;  // lower case
  std::string port;  // the scheme's default when the URL names none
  friend bool operator==(const Origin&, const Origin&) = default;
};

Origin OriginOf(const base::url::URL& u);

// Set on each redirected request: the origin its chain began at.
const base::ContextKey<Origin>& ChainOriginKey();
// True when req is a redirect that left the origin its chain began at.
bool LeftItsOrigin(const base::http::Request& req);

// Adds the token, the identity headers and the User-Agent to a copy of
// each request and passes it on.
// Any task may call it at once: its fields are fixed after construction.
class atomicTransport final : public base::http::RoundTripper {
 public:
  atomicTransport(oauth2::TokenSourcePtr auth,
                  std::vector<std::function<std::pair<HeaderName, std::string>()>> headers,
                  base::http::RoundTripperPtr inner)
      : auth_(std::move(auth)), headers_(std::move(headers)), inner_(std::move(inner)) {}
  base::Result<base::http::ResponsePtr> RoundTrip(const base::http::RequestPtr& req) override;

 private:
  oauth2::TokenSourcePtr auth_;
  std::vector<std::function<std::pair<HeaderName, std::string>()>> headers_;
  base::http::RoundTripperPtr inner_;
};

// Serves file: URLs from the local file system; everything else goes to
// inner.
// Any task may call it at once: it keeps no state of its own.
class withFileSupportTransport final : public base::http::RoundTripper {
 public:
  explicit withFileSupportTransport(base::http::RoundTripperPtr inner) : inner_(std::move(inner)) {}
  base::Result<base::http::ResponsePtr> RoundTrip(const base::http::RequestPtr& req) override;

 private:
  base::http::RoundTripperPtr inner_;
};

// The answer a static file server rooted at "/" gives for req's path.
base::Result<base::http::ResponsePtr> ServeFile(const base::http::RequestPtr& req);

}  // namespace agent::transport
