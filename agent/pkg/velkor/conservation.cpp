#include "agent/pkg/velkor/conservation.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/pkg/lease/routing.h"
#include "base/json/codec.h"
#include "base/strings.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/create.h"

namespace agent::velkor {

namespace {

namespace types = engine::api::types;
using base::http::Request;
using base::http::ResponseWriter;

// The user agent a standard-library HTTP client sends when its caller sets
// none (lower case): tools that call the endpoint without a session hash.
constexpr std::string_view kDefaultClientAgent = "go-http-client/";

struct SystemContainers {
  std::shared_mutex mu;  // guards ids
  std::map<std::string, bool> ids;
  // Set once the first id is added: until then container actions are
  // classified without taking the lock.
  std::atomic<bool> any{false};
};

SystemContainers& systemContainers() {
  static auto* s = new SystemContainers();  // never destroyed: tasks may outlive exit
  return *s;
}

std::once_flag& listingOnce() {
  static auto* f = new std::once_flag();
  return *f;
}

void AddSystemContainer(std::string id) {
  auto& s = systemContainers();
  std::unique_lock lk(s.mu);
  s.ids[std::move(id)] = true;
  s.any.store(true, std::memory_order_release);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// p in lower case.
bool StartsWithFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && base::EqualFold(s.substr(0, p.size()), p);
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The end of "/v<digits>.<digits>" starting at pos, or npos.
size_t VersionPrefixEnd(std::string_view path, size_t pos) {
  if (path.substr(pos, 2) != "/v") return std::string_view::npos;
  size_t i = pos + 2;
  size_t d = i;
  while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i;
  if (i == d || i >= path.size() || path[i] != '.') return std::string_view::npos;
  ++i;
  d = i;
  while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i;
  if (i == d) return std::string_view::npos;
  return i;
}

// The container reference of "^(/v\d+\.\d+)?/containers/([^/]+)/", or none.
std::optional<std::string> ContainerActionRef(std::string_view path) {
  size_t pos = VersionPrefixEnd(path, 0);
  if (pos == std::string_view::npos) pos = 0;
  constexpr std::string_view kContainers = "/containers/";
  if (path.substr(pos, kContainers.size()) != kContainers) return std::nullopt;
  pos += kContainers.size();
  size_t slash = path.find('/', pos);
  if (slash == std::string_view::npos || slash == pos) return std::nullopt;
  return std::string(path.substr(pos, slash - pos));
}

// "/v\d+\.\d+/events" anywhere in the path.
bool HasVersionedEvents(std::string_view path) {
  for (size_t pos = path.find("/v"); pos != std::string_view::npos; pos = path.find("/v", pos + 1)) {
    size_t end = VersionPrefixEnd(path, pos);
    if (end != std::string_view::npos && path.substr(end, 7) == "/events") return true;
  }
  return false;
}

// A call through which a client learns the engine's API version: a ping
// under a version prefix or the version record, with or without one. The
// bare ping, a command-line client's first call, keeps its own rule.
bool IsVersionPath(std::string_view path) {
  size_t pos = VersionPrefixEnd(path, 0);
  if (pos == std::string_view::npos) return path == "/version";
  std::string_view rest = path.substr(pos);
  return rest == "/_ping" || rest == "/version";
}

// Compared as a view: a length check first, no call per literal.
std::string_view Method(const Request& r) { return r.method; }

// False when path cannot be an event stream's: both forms hold "/events".
bool MayBeEvents(std::string_view path) { return path.find("/events") != std::string_view::npos; }

void MarkInternal(Request& r) { r.ctx = lease::InternalCallContext(r.ctx, true); }

const base::ContextKey<bool> versionCallKey("velkor.version-call");

// Passes writes on to the client and keeps a copy of status and body.
class responseRecorder : public ResponseWriter {
 public:
  using ResponseWriter::Write;
  explicit responseRecorder(ResponseWriter& w) : w_(w) {}
  base::http::Header& Header() override { return w_.Header(); }
  base::http::Header& Trailer() override { return w_.Trailer(); }
  void WriteHeader(int status) override {
    if (statusCode == 0) statusCode = status;
    w_.WriteHeader(status);
  }
  base::Result<size_t> Write(const char* p, size_t n) override {
    if (statusCode == 0) statusCode = 200;
    body.append(p, n);
    return w_.Write(p, n);
  }
  base::Error Flush() override { return w_.Flush(); }
  base::Result<base::net::StreamPtr> Hijack() override { return w_.Hijack(); }

  int statusCode = 0;
  std::string body;

 private:
  ResponseWriter& w_;
};

bool Success(int status) { return status >= 200 && status <= 299; }

// A classifier's handler: its function called straight, with no function
// wrapper between it and the chain.
template <typename F>
class ClassifierHandler final : public base::http::Handler {
 public:
  ClassifierHandler(F f, HandlerPtr next) : f_(std::move(f)), next_(std::move(next)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r, next_); }

 private:
  F f_;
  HandlerPtr next_;
};

// A classifier: decides, maybe marks, always passes on.
template <typename F>
Middleware Classifier(F f) {
  return [f = std::move(f)](HandlerPtr next) -> HandlerPtr {
    return std::make_shared<ClassifierHandler<F>>(f, std::move(next));
  };
}

bool hasSystemCallerHeader(const Request& r) { return r.header.Get(kCallerHeader) == kBackendCaller; }

bool hasSystemLabelFilter(const std::map<std::string, std::map<std::string, bool>>& filters) {
  auto label = filters.find("label");
  if (label == filters.end()) return false;
  auto it = label->second.find(kSystemContainerLabel);
  return it != label->second.end() && it->second;
}

bool hasSystemLabel(const std::optional<std::map<std::string, std::string>>& labels) {
  return labels && labels->count(kSystemContainerLabel) > 0;
}

// The product's own tools, and plain HTTP tools without a session hash.
bool OwnToolAgent(const Request& r) {
  const auto* agents = r.header.ValuesOf("User-Agent");
  std::string_view ua = agents && !agents->empty() ? std::string_view(agents->front()) : std::string_view();
  if (ua.find("Velkor-Desktop") != std::string_view::npos || ua.find("VelkorDesktopUI") != std::string_view::npos ||
      StartsWithFold(ua, "velkor-client/") || StartsWithFold(ua, "desktop-build/")) {
    return true;
  }
  return StartsWithFold(ua, kDefaultClientAgent) && lease::GetRequestHash(r.ctx).empty();
}

Middleware contextInspectionMiddleware() {
  return Classifier([](ResponseWriter& w, Request& r, const HandlerPtr& next) {
    const std::string_view path = r.url.path;
    const bool read = Method(r) == "GET" || Method(r) == "HEAD";
    if (path == "/_ping" || path == "/grpc") {
      if (OwnToolAgent(r)) MarkInternal(r);
    } else if (read && IsVersionPath(path) && !OwnToolAgent(r)) {
      MarkInternal(r);
      r.ctx = VersionCallContext(r.ctx);
    } else if (read || hasSystemCallerHeader(r)) {
      MarkInternal(r);
    }
    next->ServeHTTP(w, r);
  });
}

Middleware systemContainerListMiddleware() {
  return Classifier([](ResponseWriter& w, Request& r, const HandlerPtr& next) {
    if (Method(r) != "GET" || !EndsWith(r.url.path, "/containers/json")) return next->ServeHTTP(w, r);
    std::map<std::string, std::map<std::string, bool>> filters;
    std::string raw = QueryValue(r, "filters");
    if (raw.empty() || base::json::Unmarshal(raw, &filters) || !hasSystemLabelFilter(filters)) {
      return next->ServeHTTP(w, r);
    }
    bool served = false;
    std::call_once(listingOnce(), [&] {
      served = true;
      responseRecorder rec(w);
      next->ServeHTTP(rec, r);
      std::vector<types::container::Summary> list;
      if (!Success(rec.statusCode) || base::json::Unmarshal(rec.body, &list)) return;
      for (const auto& s : list) {
        if (s.Labels && s.Labels->count(kSystemContainerLabel)) AddSystemContainer(s.ID);
      }
    });
    if (!served) next->ServeHTTP(w, r);
  });
}

Middleware systemContainerTrackingMiddleware() {
  return Classifier([](ResponseWriter& w, Request& r, const HandlerPtr& next) {
    if (Method(r) != "POST" || !EndsWith(r.url.path, "/containers/create") || !r.body || r.content_length == 0) {
      return next->ServeHTTP(w, r);
    }
    auto body = ReadBodyAndRestore(r);
    if (!body) {
      // Never hand the engine an empty or partial body in place of the one sent.
      return WriteResponse(w, VelkorErrorResponse(nullptr, 500, "failed to read container create request: " +
                                                                    body.error().Message()));
    }
    types::container::Config config;
    if (base::json::Unmarshal(**body, &config) || !hasSystemLabel(config.Labels)) return next->ServeHTTP(w, r);
    MarkInternal(r);
    responseRecorder rec(w);
    next->ServeHTTP(rec, r);
    types::container::CreateResponse created;
    if (Success(rec.statusCode) && !base::json::Unmarshal(rec.body, &created)) AddSystemContainer(created.ID);
  });
}

Middleware systemContainerActionsMiddleware() {
  return Classifier([](ResponseWriter& w, Request& r, const HandlerPtr& next) {
    if (Method(r) == "POST") {
      if (auto ref = ContainerActionRef(r.url.path); ref && IsSystemContainer(*ref)) MarkInternal(r);
    }
    next->ServeHTTP(w, r);
  });
}

Middleware builderContainerInspectionMiddleware() {
  return NewAPIMiddleware(Route("GET", "/containers/{id}/json"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    if (StartsWith(base::http::Vars(*req)["id"], kBuilderContainerPrefix)) MarkInternal(*req);
    return next->RoundTrip(req);
  });
}

Middleware eventsMiddleware() {
  return Classifier([](ResponseWriter& w, Request& r, const HandlerPtr& next) {
    if (MayBeEvents(r.url.path) && (r.url.path == "/events" || HasVersionedEvents(r.url.path))) MarkInternal(r);
    next->ServeHTTP(w, r);
  });
}

}  // namespace

bool IsSystemContainer(const std::string& id) {
  auto& s = systemContainers();
  if (!s.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lk(s.mu);
  return s.ids.count(id) > 0;
}

base::Context VersionCallContext(const base::Context& ctx) { return base::WithValue(ctx, versionCallKey, true); }

bool IsVersionCall(const base::Context& ctx) {
  const bool* v = ctx.Value(versionCallKey);
  return v && *v;
}

Middleware NewLeaseConservationMiddleware() {
  return NewMiddlewareChain({contextInspectionMiddleware(), systemContainerListMiddleware(),
                             systemContainerTrackingMiddleware(), systemContainerActionsMiddleware(),
                             builderContainerInspectionMiddleware(), eventsMiddleware()});
}

}  // namespace agent::velkor
