// Request and Response: an HTTP exchange as the client sends and receives
// it and as the server hands it to a handler. Bodies stream: a body is a
// ReadCloser read piece by piece, never held whole by this library.
//
//   auto req = base::http::NewRequest(ctx, "POST", "http://h/x", base::http::StringBody("{}"));
//   if (!req) return req.error();
//   (*req)->header.Set("Content-Type", "application/json");
//   auto resp = client.Do(*req);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/net/stream.h"
#include "base/url/url.h"

namespace base::http {

using BodyPtr = std::shared_ptr<ReadCloser>;

// One task at a time; the body may be closed from another task while it is read.
struct Request {
  std::string method = "GET";
  // Client: the absolute URL to fetch. Server: the request target as parsed
  // (path decoded, raw query kept); scheme and host are empty.
  url::URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Header fields; the Host field lives in `host`, not here.
  Header header;
  // Client: the Host to send instead of the URL's. Server: the Host the
  // client named.
  std::string host;
  // Null for no body. The server always gives a body (empty when none came).
  BodyPtr body;
  // Body length; -1 when unknown (the client then sends it chunked).
  int64_t content_length = 0;
  // A fresh copy of the body, for resending it after a redirect or on a new
  // connection; null when the body can be sent only once.
  std::function<Result<BodyPtr>()> get_body;
  // Client: trailer fields sent after a chunked body (values may be filled
  // while the body is being sent). Server: the client's trailers, complete
  // once the body has been read to its end.
  std::shared_ptr<Header> trailer;
  // Client: close the connection after this exchange. Server: the client
  // asked for that.
  bool close = false;
  // Server: the client's address; the raw request target as received.
  std::string remote_addr;
  std::string request_uri;
  // Ends the exchange: on the client it aborts the request (also while the
  // answer's body is read); on the server it ends when the client goes away,
  // when the handler returns or when the server is closed.
  Context ctx;
};

using RequestPtr = std::shared_ptr<Request>;

// One task at a time; the body may be closed from another task while it is read.
struct Response {
  int status = 0;
  std::string status_text;  // "OK"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Never null. For a 101 answer it reads the upgraded connection.
  BodyPtr body;
  // -1 when unknown.
  int64_t content_length = -1;
  // Trailer fields, complete once the body has been read to its end.
  std::shared_ptr<Header> trailer;
  // The connection is not kept after this exchange.
  bool close = false;
  // The request that produced this answer (the last one of a redirect chain).
  RequestPtr request;
  // A 101 answer's connection, owned by the caller: reads first yield bytes
  // that arrived with the answer's head; CloseWrite half-closes. The
  // request's context no longer applies to it.
  net::StreamPtr upgraded;
};

using ResponsePtr = std::shared_ptr<Response>;

// A body holding s; NewRequest gives it a known length and makes it
// resendable.
BodyPtr StringBody(std::string s);
// A body with nothing in it.
BodyPtr EmptyBody();

// A request for method and an absolute URL (http or https). A body made by
// StringBody gets its length and a get_body; any other body is sent chunked
// unless content_length says its length. Fails with the URL parser's error,
// or "net/http: invalid method %q".
[[nodiscard]] Result<RequestPtr> NewRequest(const Context& ctx, std::string method, std::string_view url,
                                            BodyPtr body = nullptr, int64_t content_length = -1);

// A shallow copy of r with ctx (the body is shared).
RequestPtr WithContext(const Request& r, const Context& ctx);

// True for a method name that is a token ("GET", "PROPFIND").
bool ValidMethod(std::string_view method);

// The URL of a request target as a server receives it: "/path?query", an
// absolute URL, "*", or an authority (CONNECT).
[[nodiscard]] Result<url::URL> ParseRequestTarget(std::string_view target);
// The same into *out, in place.
[[nodiscard]] Error ParseRequestTargetInto(std::string_view target, url::URL* out);
// As ParseRequestTargetInto for an out that is empty (a fresh URL).
[[nodiscard]] Error ParseRequestTargetIntoEmpty(std::string_view target, url::URL* out);

// The shared bytes of a body made by StringBody that has not been read
// from, or null.
std::shared_ptr<const std::string> UnreadStringBody(const BodyPtr& body);

}  // namespace base::http
