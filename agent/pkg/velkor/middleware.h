// The engine API middleware framework. A Middleware takes the next handler
// and returns the handler that wraps it; a route middleware acts on one kind
// of engine call (method, path template, optional query key), at the root
// and under the API version prefix, and lets everything else pass to the
// next handler untouched. Its handler function gets the request and the rest
// of the chain as a round tripper, so it can change the call, make it and
// look at or replace the answer:
//
//   auto mw = velkor::NewAPIMiddleware(velkor::Route("POST", "/containers/{id}/start"),
//       [](const RequestPtr& req, const RoundTripperPtr& next) { return next->RoundTrip(req); });
//   auto chain = velkor::NewMiddlewareChain({routing, conservation, mw})(last_handler);
//
// Middlewares are built once and serve every request of their chain at once;
// they hold no per-request state. Answers stream: nothing here holds a body.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/router.h"
#include "base/http/transport.h"
#include "base/pipe.h"
#include "base/result.h"
#include "engine/client/client.h"

namespace agent::velkor {

using base::http::HandlerPtr;
using base::http::RequestPtr;
using base::http::ResponsePtr;
using base::http::RoundTripperPtr;

using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

// The calls a route middleware takes: a method, a path template and maybe
// a query condition. Called on a router, it adds the route and returns it;
// once for the root router and once for the versioned subrouter, adding a
// fresh route each time. A value: any number of tasks may read it at once.
class RouteFunc {
 public:
  RouteFunc(std::string method, std::string path, std::optional<std::pair<std::string, std::string>> query = {});
  base::http::Route& operator()(base::http::Router& r) const;
  // False when r cannot be one of the route's calls, at the root or under
  // a version prefix: another method, or a path that does not end in the
  // template's last literal part. A look that costs no allocation, before
  // the router's full match.
  bool MayMatch(const base::http::Request& r) const;

 private:
  std::string method_;
  std::string path_;
  std::optional<std::pair<std::string, std::string>> query_;
  std::string tail_;  // the template after its last variable
};

// A route middleware's work for one matched call. An error makes the client
// get an engine-style 500 answer; otherwise the response goes to the client
// as it is (its body streamed, then closed).
using APIHandlerFunc = std::function<base::Result<ResponsePtr>(const RequestPtr& req, const RoundTripperPtr& next)>;

// A RouteFunc for method and path template.
RouteFunc Route(std::string method, std::string path);
// As above, also requiring the query key (value is a template such as
// "{fromImage}", which takes any value, the empty one included).
RouteFunc Route(std::string method, std::string path, std::string query_key, std::string query_value);

// A route middleware: route (also under "/{api:v\d+\.\d+}/") goes to
// handler, everything else to the next handler. Unclean paths are answered
// 301 to the clean path.
Middleware NewAPIMiddleware(RouteFunc route, APIHandlerFunc handler);

// The middlewares composed, the first one outermost; none gives the next
// handler itself.
Middleware NewMiddlewareChain(std::vector<Middleware> middlewares);

// A handler that can also give its answer as a response, on the caller's
// task: no task of its own, no pipe between the answer and its reader.
// Route middlewares and the reverse proxy are such handlers, so a chain of
// them runs as a round tripper on the task of the connection it serves.
class RoundTripHandler : public base::http::Handler {
 public:
  // The answer to req (the handler's own, in server form), or nothing when
  // this request is to be served through ServeHTTP; nothing of the request
  // has been used then. Failures and escapes as for a round trip.
  virtual std::optional<base::Result<ResponsePtr>> Answer(const RequestPtr& req) = 0;
};

using AnswerFunc = std::function<std::optional<base::Result<ResponsePtr>>(const RequestPtr& req)>;
// A RoundTripHandler of two functions.
HandlerPtr MakeRoundTripHandler(base::http::HandlerFunc serve, AnswerFunc answer);

// Runs h as a round tripper. A RoundTripHandler gives its answer on the
// caller's task where it can; otherwise h serves each request on a task of its own,
// writing into a pipe that is the answer's body. The round trip returns once
// h has set its status (the body then streams), with status 504 and no
// header once the request's context ends first, or fails with h's escaped
// failure ("handler panicked: ...") or "request failed" when h ended without
// an answer, or with a kTaskStart error when h's task cannot start. h gets a
// copy of the request of its own (in the form a server gives it: a client
// form's absolute URL becomes path and query), so what it changes on the
// request never reaches the caller's.
RoundTripperPtr ToRoundTripper(HandlerPtr h);

// The response writer ToRoundTripper gives its handler: the header, the
// status (set once, by WriteHeader or the first Write) and body writes into
// the pipe, each write waiting until the reader has taken it. No flushing,
// no hijacking. One writer task at a time.
class ResponseWriterAdapter : public base::http::ResponseWriter {
 public:
  using ResponseWriter::Write;
  // on_header runs once, on the writer's task, when the status is set.
  ResponseWriterAdapter(std::shared_ptr<base::PipeWriter> writer, std::function<void(int, const base::http::Header&)> on_header);

  base::http::Header& Header() override { return header; }
  base::http::Header& Trailer() override { return trailer; }
  void WriteHeader(int code) override;
  base::Result<size_t> Write(const char* p, size_t n) override;
  [[nodiscard]] base::Error Flush() override;
  [[nodiscard]] base::Result<base::net::StreamPtr> Hijack() override;

  int status() const { return status_; }

 private:
  base::http::Header header;
  base::http::Header trailer;
  int status_ = 0;
  bool headerSet = false;
  std::shared_ptr<base::PipeWriter> writer;
  std::function<void(int, const base::http::Header&)> on_header_;
};

// An engine-style error answer to req: {"message": message} as
// "application/json" with its "Content-Length". Never fails.
ResponsePtr VelkorErrorResponse(const RequestPtr& req, int status, std::string_view message);

// Replaces resp's body by json_text and a newline, with the matching
// content length and "Content-Length"; the old body is closed. Returns resp.
// (encodeResp of a value is in encode_resp.h.)
ResponsePtr ReplaceBody(const ResponsePtr& resp, std::string json_text);
// Replaces resp's body by text exactly as given (an edited engine body keeps
// the engine's own trailing newline), with the matching content length and
// "Content-Length"; the old body is closed. Returns resp.
ResponsePtr SetResponseBody(const ResponsePtr& resp, std::string text);

// The agent's own engine client for host ("unix:///var/run/velkor.sock"):
// every call carries "X-QXC-Client-Internal-Call: true" and the agent's user
// agent, has a 30 s time-out and speaks API version 1.44; opts follow and
// may replace any of these. Fails with the first failing option's error.
[[nodiscard]] base::Result<std::shared_ptr<engine::client::Client>> NewInternalClient(
    std::string host, std::vector<engine::client::Opt> opts = {});

// An engine client whose every call goes through next (a round tripper into
// the rest of a chain), for API version negotiation or a fixed version.
// The calls carry the internal-call header only when internal is set.
[[nodiscard]] base::Result<std::shared_ptr<engine::client::Client>> NewChainClient(const RoundTripperPtr& next,
                                                                                   bool internal);

// The first value of the query parameter key of r ("" when absent).
std::string QueryValue(const base::http::Request& r, std::string_view key);

// Reads r's whole body and puts the same bytes back as its body, with
// content length and "Content-Length" kept consistent. Fails when the body
// cannot be read (the body is then left as it is).
[[nodiscard]] base::Result<std::shared_ptr<const std::string>> ReadBodyAndRestore(base::http::Request& r);

// Sets r's body to text with its length, in content length and header.
void SetBody(base::http::Request& r, std::string text);

// Writes resp on w: header fields (replacing any already there; they move
// out of resp), status, then the body streamed until its end, and closes
// the body. A body that
// fails part-way abandons the connection (base::http::AbortHandler).
void WriteResponse(base::http::ResponseWriter& w, const ResponsePtr& resp);

// Moves resp's body onto w's connection in the kernel when it is a
// length-delimited socket body and w's connection a socket that takes it
// (base/http/socket_body.h): the header goes out as w has it. Nothing when
// that is not done here (no body byte taken); else the move's outcome, the
// body closed either way. A failure leaves the answer cut off.
std::optional<base::Error> MoveBody(base::http::ResponseWriter& w, base::http::Response& resp);

// Sets each field of from in to, replacing any of the same name; into an
// empty header, one copy with no lookups.
void SetFields(base::http::Header& to, const base::http::Header& from);
// As above, taking from's fields where it can (from is left unspecified).
void SetFields(base::http::Header& to, base::http::Header&& from);

// A shallow copy of r (header and URL copied, body shared).
RequestPtr CopyRequest(const base::http::Request& r);

}  // namespace agent::velkor
