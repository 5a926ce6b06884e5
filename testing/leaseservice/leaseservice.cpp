/*
 * Plays the cloud's zone, lease and ingest endpoints from one HTTP handler. Serve reads a request,
 * runs the matching hook, records the request and takes the next scripted answer for its method
 * and path, or asks BuiltIn when none is left. It then delays, sends and, if told to, holds the
 * answer open until ReleaseHeld or the client leaves. Tests and handlers share all state under one
 * mutex, and a condition variable signals each new request and each change in the number of held
 * answers.
 */
#include "testing/leaseservice/leaseservice.h"

#include "base/context.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/json/codec.h"
#include "base/json/value.h"

namespace testing::leaseservice {

namespace {

using base::json::Value;

std::string JSONText(const Value& v) {
  auto text = base::json::Marshal(v);
  return text ? *text : "null";
}

// The path's segments: "/lease/x/extend" -> {"lease", "x", "extend"}.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  // Empty segments are dropped, so "//lease/x/" gives {"lease", "x"} and a trailing slash does not
  // change which endpoint matches.
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Matches(const Received& r, const std::string& method, const std::string& path) {
  return (method.empty() || r.method == method) && (path.empty() || r.path == path);
}

}  // namespace

base::Result<std::unique_ptr<LeaseService>> LeaseService::Start() {
  std::unique_ptr<LeaseService> s(new LeaseService());
  LeaseService* self = s.get();
  // The handler keeps a plain pointer to the object. This stays valid when the result is moved to
  // the caller, because only the owning pointer moves.
  auto srv = ::testing::httptest::TestServer::StartTCP(base::http::MakeHandler(
      [self](base::http::ResponseWriter& w, base::http::Request& r) { self->Serve(w, r); }));
  if (!srv) return srv.error();
  s->server_ = std::move(*srv);
  return s;
}

LeaseService::~LeaseService() {
  // Handlers holding an answer open wait for this release, and the server's reset below waits for
  // those handlers.
  ReleaseHeld();
  // Stop the server (waiting for its handlers) before the state they use goes.
  server_.reset();
}

std::string LeaseService::URL() const { return server_->URL(); }

Zone LeaseService::AddZone(const std::string& id, base::Duration ping_delay) {
  Zone z{id, PingURL(id), LeaseEndpoint(id)};
  AddZone(z);
  SetPingDelay(id, ping_delay);
  return z;
}

void LeaseService::AddZone(Zone zone) {
  std::lock_guard<std::mutex> lk(mu_);
  zones_.push_back(std::move(zone));
}

void LeaseService::SetPingDelay(const std::string& zone, base::Duration delay) {
  std::lock_guard<std::mutex> lk(mu_);
  ping_delays_[zone] = delay;
}

void LeaseService::SetZoneList(std::string body) {
  std::lock_guard<std::mutex> lk(mu_);
  // The flag is separate from the text so that an empty body can be served as the zone list.
  zone_list_set_ = true;
  zone_list_ = std::move(body);
}

void LeaseService::Script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(mu_);
  // A second call for the same method and path adds to the end of the queue. The key is the exact
  // path without the query, and an empty string is no wildcard here, unlike in Requests.
  auto& q = scripts_[{method, path}];
  for (auto& a : answers) q.push_back(std::move(a));
}

void LeaseService::ClearScript(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_.erase({method, path});
}

std::vector<Received> LeaseService::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (Matches(r, method, path)) out.push_back(r);
  return out;
}

size_t LeaseService::FreshObtains(const std::string& zone) const {
  size_t n = 0;
  // The raw body is searched, not parsed: an obtain counts only if the field is present, empty and
  // written without spaces around the colon.
  for (const auto& r : Requests("POST", LeasePath(zone)))
    if (r.body.find("\"previousLeaseId\":\"\"") != std::string::npos) ++n;
  return n;
}

bool LeaseService::WaitRequests(const std::string& method, const std::string& path, size_t n,
                                base::Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The count covers the whole log, so requests that arrived before this call count too, and the
  // wait may end at once.
  return cv_.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (const auto& r : received_)
      if (Matches(r, method, path)) ++count;
    return count >= n;
  });
}

void LeaseService::SetOnConnectionRequest(std::function<void(const Received&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_connection_ = std::move(fn);
}

void LeaseService::SetOnLeaseRequest(std::function<void(const Received&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_lease_ = std::move(fn);
}

void LeaseService::SetWorkerEndpoint(std::string uri) {
  std::lock_guard<std::mutex> lk(mu_);
  worker_endpoint_ = std::move(uri);
}

size_t LeaseService::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

bool LeaseService::WaitHeld(size_t n, base::Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
}

void LeaseService::ReleaseHeld() {
  base::Chan<base::Unit> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping the channel under the lock splits the answers cleanly: those that took the old one
    // are woken together by the close, while later ones wait on the new one until the next
    // release.
    old = release_;
    release_ = base::MakeChan<base::Unit>();
  }
  old.Close().Ignore();
}

std::string LeaseService::LeaseJSON(const std::string& id) const {
  Value lease;
  lease["id"] = id;
  lease["leaseExtensionEndpoint"] = ExtensionEndpoint(id);
  // Reads the endpoint without locking, since BuiltIn calls this with the mutex held and the mutex
  // is not recursive. Locking here would deadlock.
  if (!worker_endpoint_.empty()) {
    Value worker;
    worker["uri"] = worker_endpoint_;
    lease["connectEndpoints"] = Value(Value::Array{worker});
    return JSONText(lease);
  }
  Value ssh;
  ssh["uri"] = "ssh://127.0.0.1:22";
  Value ws;
  ws["uri"] = "wss://127.0.0.1/connect/" + id;
  lease["connectEndpoints"] = Value(Value::Array{ssh, ws});
  return JSONText(lease);
}

// Lock held.
Answer LeaseService::BuiltIn(const Received& got) {
  std::vector<std::string> seg = Segments(got.path);
  const std::string& m = got.method;
  if (m == "GET" && seg.size() == 1 && seg[0] == "zones") {
    if (zone_list_set_) return Answer{.body = zone_list_};
    Value::Array list;
    for (const auto& z : zones_) {
      Value v;
      v["ID"] = z.id;
      v["PingEndpoint"] = z.ping_endpoint;
      v["LeaseEndpoint"] = z.lease_endpoint;
      list.push_back(std::move(v));
    }
    Value doc;
    doc["Datacenters"] = Value(std::move(list));
    return Answer{.body = JSONText(doc)};
  }
  if (m == "GET" && seg.size() == 2 && seg[0] == "ping") {
    auto it = ping_delays_.find(seg[1]);
    return Answer{.body = "pong", .content_type = "text/plain",
                  .delay = it == ping_delays_.end() ? base::Duration(0) : it->second};
  }
  if (m == "POST" && seg.size() == 3 && seg[0] == "zones" && seg[2] == "lease") {
    // The worker asked for by its previous lease, while it still runs.
    Value req;
    // Unmarshal returns an error, so the negation means success. A body that does not parse, or is
    // no object, falls through to a new lease.
    if (!base::json::Unmarshal(got.body, &req) && req.IsObject()) {
      const std::string previous = req["previousLeaseId"].AsString();
      if (!previous.empty() && live_.count(previous)) return Answer{.body = LeaseJSON(previous)};
    }
    // A first obtain gives "lease-1". Naming it as previous returns "lease-1" again while it is
    // live; after its DELETE the same request gives "lease-2".
    std::string id = "lease-" + std::to_string(++leases_);
    live_.insert(id);
    return Answer{.body = LeaseJSON(id)};
  }
  if (m == "POST" && seg.size() == 3 && seg[0] == "lease" && seg[2] == "connection") {
    return Answer{.body = LeaseJSON(seg[1])};
  }
  if (m == "POST" && seg.size() == 3 && seg[0] == "lease" && seg[2] == "extend") {
    return Answer{.body = "{}", .hold = true};
  }
  if (m == "DELETE" && seg.size() == 2 && seg[0] == "lease") {
    // Erasing an unknown id does nothing, so repeated deletes also get 204.
    live_.erase(seg[1]);
    return Answer{.status = 204, .content_type = ""};
  }
  if (m == "POST" && ((seg.size() == 2 && seg[0] == "ingest") || (seg.size() == 1 && seg[0] == "telemetry"))) {
    return Answer{.status = 200, .body = "{}"};
  }
  return Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
}

void LeaseService::Serve(base::http::ResponseWriter& w, base::http::Request& r) {
  Received got;
  got.at = std::chrono::steady_clock::now();
  got.method = r.method;
  got.path = r.url.path;
  got.query = base::url::ParseQueryLenient(r.url.raw_query);
  got.header = r.header;
  if (r.body) {
    auto body = base::ReadAll(*r.body);
    if (body) got.body = std::move(*body);
  }

  std::function<void(const Received&)> on_connection, on_lease;
  {
    // The hooks are copied and then called without the lock, so they may use methods that lock,
    // such as Script or Requests. The request is not logged yet at that point, and answers a hook
    // scripts can still apply to this very request.
    std::lock_guard<std::mutex> lk(mu_);
    on_connection = on_connection_;
    on_lease = on_lease_;
  }
  if (on_lease && got.method == "POST" && got.path.rfind("/zones/", 0) == 0 && got.path.size() > 6 &&
      got.path.compare(got.path.size() - 6, 6, "/lease") == 0) {
    on_lease(got);
  }
  if (on_connection && got.method == "POST" && got.path.size() > 11 &&
      got.path.compare(got.path.size() - 11, 11, "/connection") == 0) {
    on_connection(got);
  }

  Answer a;
  base::Chan<base::Unit> release;
  {
    // Logging and choosing the answer form one step, so scripted answers are used up in the order
    // of the log. The release channel is taken here as well: a ReleaseHeld that follows the
    // logging ends this answer even if it has not begun to wait.
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(got);
    auto it = scripts_.find({got.method, got.path});
    if (it != scripts_.end() && !it->second.empty()) {
      a = std::move(it->second.front());
      it->second.pop_front();
    } else {
      a = BuiltIn(got);
    }
    release = release_;
  }
  cv_.notify_all();

  // Sleep reports an error when the request's context ends first; the client has left then, and
  // nothing is written.
  if (a.delay.count() > 0 && base::Sleep(r.ctx, a.delay)) return;
  if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
  if (!a.hold) return;
  // Pushes the head and body out now, because the handler does not return until the hold ends.
  // Counting comes after this, so WaitHeld sees only answers already flushed.
  w.Flush().Ignore();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++held_;
  }
  cv_.notify_all();
  base::Select(base::OnRecv(release), base::OnDone(r.ctx));
  {
    std::lock_guard<std::mutex> lk(mu_);
    --held_;
  }
  cv_.notify_all();
}

}  // namespace testing::leaseservice
