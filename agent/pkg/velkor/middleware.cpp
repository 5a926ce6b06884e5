#include "agent/pkg/velkor/middleware.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/scratch.h"
#include "base/http/status.h"
#include "base/json/output.h"

namespace agent::velkor {

namespace {

constexpr char kVersionPrefix[] = "/{api:v\\d+\\.\\d+}/";

// Streams resp's body to w. A failing read means the answer was cut off
// behind us; the connection is then abandoned so that the client does not
// take the part it got for the whole answer.
void CopyBody(base::http::ResponseWriter& w, const ResponsePtr& resp) {
  // In pieces, never the whole body.
  ScratchBuffer buf;
  bool read_failed = false;
  base::Error err;
  for (;;) {
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF())) {
        err = n.error();
        read_failed = true;
      }
      break;
    }
    auto wrote = w.Write(buf.data(), *n);
    if (!wrote) {
      err = wrote.error();
      break;
    }
  }
  resp->body->Close().Ignore();
  if (err) {
    logs::Logger().Warn("Error copying response body", "err", err);
    if (read_failed) throw base::http::AbortHandler{};
  }
}

}  // namespace

void WriteResponse(base::http::ResponseWriter& w, const ResponsePtr& resp) {
  for (const auto& f : resp->header.fields()) w.Header().SetValues(f.key, f.values);
  w.WriteHeader(resp->status);
  CopyBody(w, resp);
}

namespace {

class APIMiddlewareHandler : public base::http::Handler {
 public:
  APIMiddlewareHandler(APIHandlerFunc handler, RoundTripperPtr next)
      : handler_(std::move(handler)), next_(std::move(next)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    auto req = CopyRequest(r);
    auto resp = handler_(req, next_);
    ResponsePtr answer;
    if (!resp) {
      logs::Logger().Warn("Error in Velkor API middleware", "err", resp.error());
      answer = VelkorErrorResponse(req, 500, resp.error().Message());
    } else {
      answer = *resp;
    }
    WriteResponse(w, answer);
  }

 private:
  APIHandlerFunc handler_;
  RoundTripperPtr next_;
};

}  // namespace

RouteFunc Route(std::string method, std::string path) {
  return [method = std::move(method), path = std::move(path)](base::http::Router& r) -> base::http::Route& {
    return r.Path(path).Methods({method});
  };
}

RouteFunc Route(std::string method, std::string path, std::string query_key, std::string query_value) {
  return [method = std::move(method), path = std::move(path), key = std::move(query_key),
          value = std::move(query_value)](base::http::Router& r) -> base::http::Route& {
    return r.Path(path).Methods({method}).Queries(key, value);
  };
}

Middleware NewAPIMiddleware(RouteFunc route, APIHandlerFunc handler) {
  return [route = std::move(route), handler = std::move(handler)](HandlerPtr next) -> HandlerPtr {
    auto wrapper = std::make_shared<APIMiddlewareHandler>(handler, ToRoundTripper(next));
    auto router = std::make_shared<base::http::Router>();
    route(*router).Handler(wrapper);
    route(router->PathPrefix(kVersionPrefix).Subrouter()).Handler(wrapper);
    router->PathPrefix("/").Handler(next);
    return router;
  };
}

Middleware NewMiddlewareChain(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](HandlerPtr next) {
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) next = (*it)(std::move(next));
    return next;
  };
}

ResponsePtr VelkorErrorResponse(const RequestPtr& req, int status, std::string_view message) {
  std::string body = "{\"message\":";
  base::json::AppendQuoted(&body, message, true);
  body += '}';
  auto resp = std::make_shared<base::http::Response>();
  resp->request = req;
  resp->status = status;
  resp->status_text = base::http::StatusText(status);
  resp->header.Set("Content-Type", "application/json");
  resp->header.Set("Content-Length", std::to_string(body.size()));
  resp->content_length = static_cast<int64_t>(body.size());
  resp->body = base::http::StringBody(std::move(body));
  return resp;
}

ResponsePtr ReplaceBody(const ResponsePtr& resp, std::string json_text) {
  json_text += '\n';
  return SetResponseBody(resp, std::move(json_text));
}

ResponsePtr SetResponseBody(const ResponsePtr& resp, std::string text) {
  if (resp->body) resp->body->Close().Ignore();
  resp->content_length = static_cast<int64_t>(text.size());
  resp->header.Set("Content-Length", std::to_string(text.size()));
  resp->header.Del("Transfer-Encoding");
  resp->body = base::http::StringBody(std::move(text));
  return resp;
}

std::string QueryValue(const base::http::Request& r, std::string_view key) {
  auto values = r.url.Query();
  return values.Get(std::string(key));
}

base::Result<std::shared_ptr<const std::string>> ReadBodyAndRestore(base::http::Request& r) {
  if (auto unread = base::http::UnreadStringBody(r.body)) return unread;
  if (!r.body) return std::make_shared<const std::string>();
  auto all = base::ReadAll(*r.body);
  if (!all) return all.error();
  r.body->Close().Ignore();
  r.body = base::http::StringBody(std::move(*all));
  auto text = base::http::UnreadStringBody(r.body);
  r.content_length = static_cast<int64_t>(text->size());
  if (r.header.Has("Content-Length")) r.header.Set("Content-Length", std::to_string(text->size()));
  r.header.Del("Transfer-Encoding");
  return text;
}

void SetBody(base::http::Request& r, std::string text) {
  if (r.body) r.body->Close().Ignore();
  r.content_length = static_cast<int64_t>(text.size());
  r.header.Set("Content-Length", std::to_string(text.size()));
  r.header.Del("Transfer-Encoding");
  r.body = base::http::StringBody(std::move(text));
  r.get_body = nullptr;
}

RequestPtr CopyRequest(const base::http::Request& r) { return std::make_shared<base::http::Request>(r); }

}  // namespace agent::velkor
