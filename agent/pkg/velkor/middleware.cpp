#include "agent/pkg/velkor/middleware.h"

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/scratch.h"
#include "base/http/socket_body.h"
#include "base/http/status.h"
#include "base/json/output.h"

namespace agent::velkor {

namespace {

constexpr char kVersionPrefix[] = "/{api:v\\d+\\.\\d+}/";

// Streams resp's body to w. A failing read means the answer was cut off
// behind us; the connection is then abandoned so that the client does not
// take the part it got for the whole answer.
void CopyBody(base::http::ResponseWriter& w, const ResponsePtr& resp) {
  if (auto moved = MoveBody(w, *resp)) {
    if (!*moved) return;
    logs::Logger().Warn("Error copying response body", "err", *moved);
    throw base::http::AbortHandler{};
  }
  // In pieces, never the whole body.
  ScratchBuffer buf;
  const bool streaming = resp->content_length < 0;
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
    // A stream of unknown length (events, progress) shows each piece at once.
    if (streaming) {
      if (auto f = w.Flush()) {
        err = f;
        break;
      }
    }
  }
  resp->body->Close().Ignore();
  if (err) {
    logs::Logger().Warn("Error copying response body", "err", err);
    if (read_failed) throw base::http::AbortHandler{};
  }
}

}  // namespace

std::optional<base::Error> MoveBody(base::http::ResponseWriter& w, base::http::Response& resp) {
  if (resp.content_length < base::http::kSocketMoveMin || !resp.body) return std::nullopt;
  auto* sink = dynamic_cast<base::http::SocketBodySink*>(&w);
  auto* from = dynamic_cast<base::http::SocketBody*>(resp.body.get());
  if (!sink || !from) return std::nullopt;
  bool dst_failed = false;
  auto moved = sink->MoveBodyFrom(*from, resp.content_length, &dst_failed);
  if (moved) resp.body->Close().Ignore();
  return moved;
}

void WriteResponse(base::http::ResponseWriter& w, const ResponsePtr& resp) {
  SetFields(w.Header(), std::move(resp->header));
  w.WriteHeader(resp->status);
  CopyBody(w, resp);
}

namespace {

// The route's answer to req, which is the caller's own: the handler's
// failure becomes an engine-style 500.
ResponsePtr RouteAnswer(const APIHandlerFunc& handler, const RequestPtr& req, const RoundTripperPtr& next) {
  auto resp = handler(req, next);
  if (resp) return *resp;
  logs::Logger().Warn("Error in Velkor API middleware", "err", resp.error());
  return VelkorErrorResponse(req, 500, resp.error().Message());
}

class APIMiddlewareHandler : public base::http::Handler {
 public:
  APIMiddlewareHandler(APIHandlerFunc handler, RoundTripperPtr next)
      : handler_(std::move(handler)), next_(std::move(next)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    WriteResponse(w, RouteAnswer(handler_, CopyRequest(r), next_));
  }

 private:
  APIHandlerFunc handler_;
  RoundTripperPtr next_;
};

// The writer a probe router serves: its handlers only say which of them
// matched; a redirect the router answers itself is dropped.
class ProbeWriter final : public base::http::ResponseWriter {
 public:
  using ResponseWriter::Write;
  enum class Found { kNothing, kRoute, kNext };
  Found found = Found::kNothing;

  base::http::Header& Header() override { return header_; }
  base::http::Header& Trailer() override { return header_; }
  void WriteHeader(int) override {}
  base::Result<size_t> Write(const char*, size_t n) override { return n; }
  base::Error Flush() override { return base::Error(); }
  base::Result<base::net::StreamPtr> Hijack() override { return base::New("http: Hijack not supported by a probe"); }

 private:
  base::http::Header header_;
};

// True when p is in clean form: rooted, no empty, "." or ".." segment (a
// trailing slash is kept by cleaning). Anything else the router looks at.
bool CleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // One pass, looking after each slash.
  const size_t n = p.size();
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '/') continue;
    if (i + 1 == n) break;                  // a trailing slash
    if (p[i + 1] == '/') return false;      // "//"
    if (p[i + 1] != '.') continue;
    if (i + 2 == n || p[i + 2] == '/') return false;  // "."
    if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/')) return false;  // ".."
  }
  return true;
}

HandlerPtr Marker(ProbeWriter::Found found) {
  return base::http::MakeHandler([found](base::http::ResponseWriter& w, base::http::Request&) {
    if (auto* probe = dynamic_cast<ProbeWriter*>(&w)) probe->found = found;
  });
}

// A route middleware's handler. Served by a server, its router picks the
// route or the next handler. As a round tripper's handler, a second router
// with the same routes finds which one without serving, and the route's
// function (or the next handler's answer) runs on the caller's task.
class APIRouteHandler final : public RoundTripHandler {
 public:
  APIRouteHandler(const RouteFunc& route, APIHandlerFunc handler, HandlerPtr next)
      : route_(route), handler_(std::move(handler)), next_(std::move(next)), next_rt_(ToRoundTripper(next_)) {
    auto wrapper = std::make_shared<APIMiddlewareHandler>(handler_, next_rt_);
    router_ = Build(route, wrapper, next_);
    probe_ = Build(route, Marker(ProbeWriter::Found::kRoute), Marker(ProbeWriter::Found::kNext));
  }

  // Most calls are not the route's: those go on to the next handler as the
  // router would send them (its catch-all adds no variables), without its
  // match, its path copies and its context layer.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (PassesBy(r)) return next_->ServeHTTP(w, r);
    router_->ServeHTTP(w, r);
  }

  std::optional<base::Result<ResponsePtr>> Answer(const RequestPtr& req) override {
    ProbeWriter probe;
    if (PassesBy(*req)) probe.found = ProbeWriter::Found::kNext;
    else probe_->ServeHTTP(probe, *req);  // sets the route's variables in req's context, as serving does
    switch (probe.found) {
      case ProbeWriter::Found::kRoute:
        return RouteAnswer(handler_, req, next_rt_);
      case ProbeWriter::Found::kNext:
        if (auto* next = dynamic_cast<RoundTripHandler*>(next_.get())) return next->Answer(req);
        return std::nullopt;
      case ProbeWriter::Found::kNothing:
        break;
    }
    return std::nullopt;  // a redirect to the clean path, which serving answers
  }

 private:
  static std::shared_ptr<base::http::Router> Build(const RouteFunc& route, const HandlerPtr& matched,
                                                   const HandlerPtr& rest) {
    auto router = std::make_shared<base::http::Router>();
    route(*router).Handler(matched);
    route(router->PathPrefix(kVersionPrefix).Subrouter()).Handler(matched);
    router->PathPrefix("/").Handler(rest);
    return router;
  }

  // Not the route's call, on a clean path (which the router would not
  // redirect).
  bool PassesBy(const base::http::Request& r) const { return !route_.MayMatch(r) && CleanPath(r.url.path); }

  const RouteFunc route_;
  APIHandlerFunc handler_;
  HandlerPtr next_;
  RoundTripperPtr next_rt_;
  std::shared_ptr<base::http::Router> router_;
  std::shared_ptr<base::http::Router> probe_;
};

}  // namespace

RouteFunc::RouteFunc(std::string method, std::string path, std::optional<std::pair<std::string, std::string>> query)
    : method_(std::move(method)), path_(std::move(path)), query_(std::move(query)) {
  for (char& c : method_)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // as the router compares
  size_t close = path_.rfind('}');
  tail_ = close == std::string::npos ? path_ : path_.substr(close + 1);
}

base::http::Route& RouteFunc::operator()(base::http::Router& r) const {
  auto& route = r.Path(path_).Methods({method_});
  if (query_) route.Queries(query_->first, query_->second);
  return route;
}

bool RouteFunc::MayMatch(const base::http::Request& r) const {
  if (r.method != method_) return false;
  const std::string& p = r.url.path;
  return p.size() >= tail_.size() && p.compare(p.size() - tail_.size(), tail_.size(), tail_) == 0;
}

RouteFunc Route(std::string method, std::string path) { return RouteFunc(std::move(method), std::move(path)); }

RouteFunc Route(std::string method, std::string path, std::string query_key, std::string query_value) {
  return RouteFunc(std::move(method), std::move(path), std::make_pair(std::move(query_key), std::move(query_value)));
}

Middleware NewAPIMiddleware(RouteFunc route, APIHandlerFunc handler) {
  return [route = std::move(route), handler = std::move(handler)](HandlerPtr next) -> HandlerPtr {
    return std::make_shared<APIRouteHandler>(route, handler, std::move(next));
  };
}

namespace {

class FuncRoundTripHandler final : public RoundTripHandler {
 public:
  FuncRoundTripHandler(base::http::HandlerFunc serve, AnswerFunc answer)
      : serve_(std::move(serve)), answer_(std::move(answer)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override { serve_(w, r); }
  std::optional<base::Result<ResponsePtr>> Answer(const RequestPtr& req) override { return answer_(req); }

 private:
  base::http::HandlerFunc serve_;
  AnswerFunc answer_;
};

}  // namespace

HandlerPtr MakeRoundTripHandler(base::http::HandlerFunc serve, AnswerFunc answer) {
  return std::make_shared<FuncRoundTripHandler>(std::move(serve), std::move(answer));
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

void SetFields(base::http::Header& to, const base::http::Header& from) {
  if (to.empty()) {
    to = from;
    return;
  }
  for (const auto& f : from.fields()) to.SetValues(f.key, f.values);
}

void SetFields(base::http::Header& to, base::http::Header&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  for (const auto& f : from.fields()) to.SetValues(f.key, f.values);
}

RequestPtr CopyRequest(const base::http::Request& r) { return std::make_shared<base::http::Request>(r); }

}  // namespace agent::velkor
