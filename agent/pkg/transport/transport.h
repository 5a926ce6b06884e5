// The builder of every HTTP client of the cloud service. A built client puts
// the bearer token of a token source, the product's identity headers and
// the agent's User-Agent on each request, with an overall time-out of 30
// seconds by default; file support lets the same client read file: URLs.
//
//   base::http::Client c = transport::New(transport::WithAuth(src),
//                                         transport::WithInstallationID(iid),
//                                         transport::WithProcessID(reporting::ProcessID()));
//   auto resp = c.Get(ctx, api + "/organizations/current");
//
// The token and the identity headers go only to the origin (scheme, host,
// port) a request was made for: a redirect elsewhere, https to http
// included, carries neither; a redirect to a file: URL is refused. That
// rule lives in the client's redirect policy, so set your own policy with
// WithCheckRedirect (or wrap it in GuardRedirect), never by assigning
// check_redirect directly. The caller's request is never changed.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/pkg/oauth2/token.h"
#include "base/http/client.h"

namespace agent::transport {

// A text naming an HTTP header; sent in canonical form.
using HeaderName = std::string;

inline constexpr const char* kInstallationIDHeader = "X-QXC-Client-Installation-ID";
inline constexpr const char* kProcessIDHeader = "X-QXC-Client-Process-ID";
inline constexpr const char* kSessionIDHeader = "X-QXC-Client-Session-ID";
inline constexpr const char* kAccountContextHeader = "X-QXC-Account-Context";

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// The builder's working record.
// Not safe for concurrent use: one task builds it. The options and the
// built client may be shared by any tasks.
struct config {
  base::Duration timeout = kDefaultTimeout;  // 0: no time-out
  // Each gives a header and its value at every request; a pair with an
  // empty name or value sends nothing.
  std::vector<std::function<std::pair<HeaderName, std::string>()>> headers;
  oauth2::TokenSourcePtr auth;
  bool withFileSupport = false;
  // The caller's redirect policy (empty: follow up to 10), run after the
  // origin guard.
  base::http::CheckRedirectFunc checkRedirect;
};

using Option = std::function<void(config&)>;

inline constexpr size_t kMaxInstallationIDLength = 128;

// X-QXC-Client-Installation-ID with id, fixed now. An id longer than
// kMaxInstallationIDLength bytes or holding a control character is not sent
// (a warning is logged); requests go out without it.
Option WithInstallationID(std::string id);
// X-QXC-Client-Process-ID with id, fixed now.
Option WithProcessID(std::string id);
// X-QXC-Client-Session-ID with fn's answer at each request (on the
// requesting task).
Option WithSessionID(std::function<std::string()> fn);
// The header name (callers give kAccountContextHeader) with the account
// context, fixed now.
Option WithAccountContext(HeaderName name, std::string account_context);
// The token source asked at each request; a later one replaces an earlier.
Option WithAuth(oauth2::TokenSourcePtr source);
// The overall time-out, reading the answer included (0: none).
Option WithTimeout(base::Duration timeout);
// file: URLs are read from the local file system rooted at "/" (200 with
// the bytes, 404 when missing), without token or identity headers.
Option WithFileSupport();
// The redirect policy, kept behind the origin guard.
Option WithCheckRedirect(base::http::CheckRedirectFunc rule);

// A client built from the defaults and the options, applied in order.
base::http::Client New(std::vector<Option> opts = {});
template <typename... O>
  requires(sizeof...(O) > 0 && (std::is_convertible_v<O, Option> && ...))
base::http::Client New(O&&... opts) {
  return New(std::vector<Option>{Option(std::forward<O>(opts))...});
}

// The origin guard around rule (DefaultCheckRedirect when empty): refuses
// redirects to file: URLs (ErrFileRedirect) and marks every redirected
// request with the origin its chain began at, so the token and identity
// headers stay there.
base::http::CheckRedirectFunc GuardRedirect(base::http::CheckRedirectFunc rule = {});

// "redirect to a file URL refused".
const base::Error& ErrFileRedirect();

}  // namespace agent::transport
