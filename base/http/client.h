// Client: sends requests through a RoundTripper (the shared
// DefaultTransport unless told otherwise), follows redirects under a
// policy, and bounds whole exchanges with a time-out. Errors name the
// request: `Get "http://x/y": context deadline exceeded`.
//
//   base::http::Client c;
//   c.timeout = 30s;
//   auto resp = c.Get(ctx, "http://127.0.0.1:8080/info");
//   if (!resp) return resp.error();
//   auto body = base::ReadAll(*(*resp)->body);
//   (*resp)->body->Close().Ignore();
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/transport.h"

namespace base::http {

// Returned by a redirect policy to stop and hand the redirect answer itself
// to the caller, body unread.
const Error& ErrUseLastResponse();

// Decides whether to follow a redirect to req; via holds the requests made
// so far, oldest first. Returning an error stops: ErrUseLastResponse() gives
// the last answer, any other error fails the call with it.
using CheckRedirectFunc = std::function<Error(Request& req, const std::vector<RequestPtr>& via)>;

// The default policy: follow up to 10 redirects ("stopped after 10
// redirects").
Error DefaultCheckRedirect(Request& req, const std::vector<RequestPtr>& via);

// Once set up, any number of tasks may use one Client at once.
class Client {
 public:
  Client() = default;
  explicit Client(RoundTripperPtr t) : transport(std::move(t)) {}

  // Null: DefaultTransport().
  RoundTripperPtr transport;
  // Null: DefaultCheckRedirect.
  CheckRedirectFunc check_redirect;
  // Bounds the whole exchange, redirects and reading the body included
  // (0: no limit). Running out gives an error where
  // Is(err, ErrDeadlineExceeded()) holds.
  Duration timeout{0};

  // Sends req, following redirects (301, 302, 303 as GET without body;
  // 307, 308 with the same method and body when it can be sent again).
  // The caller closes the answer's body. Errors read
  // `<Method> "<url>": <cause>`.
  [[nodiscard]] Result<ResponsePtr> Do(const RequestPtr& req) const;

  [[nodiscard]] Result<ResponsePtr> Get(const Context& ctx, std::string_view url) const;
  [[nodiscard]] Result<ResponsePtr> Head(const Context& ctx, std::string_view url) const;
  // content_length -1: unknown (sent chunked) unless body is a StringBody.
  [[nodiscard]] Result<ResponsePtr> Post(const Context& ctx, std::string_view url, const std::string& content_type,
                                         BodyPtr body, int64_t content_length = -1) const;

  // Closes the idle connections of the transport when it is a Transport.
  void CloseIdleConnections() const;

  // The transport in use (transport, or DefaultTransport()).
  RoundTripperPtr EffectiveTransport() const;
};

}  // namespace base::http
