// HTTP status codes and their standard reason phrases.
//
//   w.WriteHeader(base::http::kStatusNotFound);
//   base::http::StatusText(404);   // "Not Found"
#pragma once

#include <string>

namespace base::http {

inline constexpr int kStatusContinue = 100;
// After this head the connection leaves HTTP/1.1 and speaks the protocol that was agreed on.
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusCreated = 201;
inline constexpr int kStatusAccepted = 202;
// Like 304, an answer that ends with its header block: no body follows, whatever the headers say.
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
// The follow-up request is a GET even after a POST, whereas 307 and 308 repeat the method and body
// unchanged.
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
// Calls for credentials, while 403 refuses the request whatever credentials came with it.
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusGone = 410;
inline constexpr int kStatusRequestURITooLong = 414;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
// The server reached as a gateway gave a bad answer; 504 means it gave none in time.
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;

// The standard reason phrase of code ("Not Found"), or "" for an unknown code.
std::string StatusText(int code);

}  // namespace base::http
