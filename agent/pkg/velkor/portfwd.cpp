// The port forwarding middleware: the start, list and inspect routes and the
// sync task that follows container starts and deaths on the event stream.
#include <set>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "agent/pkg/velkor/ports.h"
#include "base/json/codec.h"
#include "base/json/scanner.h"
#include "base/retry.h"
#include "base/singleflight.h"
#include "base/task.h"
#include "base/strings.h"
#include "engine/api/types/container/options.h"
#include "engine/connections/nat/nat.h"

namespace agent::velkor {

namespace {

namespace ct = engine::api::types::container;
namespace nat = engine::connections::nat;

// A container's full id and TCP host ports.
struct PortInfo {
  std::string id;
  std::vector<uint16_t> ports;
};

// The TCP host ports of containers by reference (id, name), for an hour
// or until the container dies. The full id comes along, so mappings are
// owned by it whatever reference a client used, and its death releases them.
class containerPortInfoCache {
 public:
  explicit containerPortInfoCache(std::shared_ptr<engine::client::Client> dc)
      : cache(std::chrono::hours(1)), dc(std::move(dc)) {}

  base::Result<PortInfo> Get(const base::Context& ctx, const std::string& ref) {
    return cache.Memoize(ref, [&]() -> base::Result<PortInfo> {
      auto [c, err] = dc->ContainerInspect(ctx, ref);
      if (err) return err;
      return PortInfo{c.ID, ToTCPPorts(c)};
    });
  }
  void Set(const std::string& id, std::vector<uint16_t> ports) { cache.cache().Set(id, PortInfo{id, std::move(ports)}); }
  // Drops every entry of the container id, under its id or another reference.
  void Delete(const std::string& id) {
    for (const auto& [k, v] : cache.cache().Items())
      if (k == id || v.id == id) cache.cache().Delete(k);
  }

  base::Memoizer<PortInfo> cache;
  std::shared_ptr<engine::client::Client> dc;
};

// The elements of a JSON array text, as raw bytes.
base::Result<std::vector<std::string_view>> SplitArray(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && base::json::IsJSONSpace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return base::New("not a JSON array");
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') return out;
  for (;;) {
    base::json::Scanner s;
    auto p = s.Scan(text.substr(i));
    if (p.status == base::json::Scanner::Status::kError) return s.error();
    size_t used = p.used;
    if (p.status == base::json::Scanner::Status::kMore && s.End() != base::json::Scanner::Status::kDone)
      return s.error();
    out.push_back(base::TrimSpace(text.substr(i, used)));
    i += used;
    skip();
    if (i >= text.size()) return base::New("unexpected end of JSON input");
    if (text[i] == ']') return out;
    if (text[i] != ',') return base::New("invalid character in array");
    ++i;
  }
}

std::string JoinArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

base::Result<std::string> ReadWhole(const ResponsePtr& resp) {
  auto body = base::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  if (!body) return body.error();
  return *body;
}

template <typename T>
bool Read(std::optional<std::string_view> raw, T* v) {
  return raw && !base::json::Unmarshal(*raw, v);
}

// The list answer with each TCP public port replaced by its local port;
// every other byte of each entry stays as the engine sent it.
base::Result<std::string> RewriteList(const base::Context& ctx, PortsManager& pm, std::string_view body) {
  auto entries = SplitArray(body);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (auto e : *entries) {
    auto obj = ObjectEdit::Parse(e);
    if (!obj) return obj.error();
    std::string id;
    Read(obj->Get("Id"), &id);
    auto ports_raw = obj->Get("Ports");
    if (ports_raw && *ports_raw != "null") {
      auto ports = SplitArray(*ports_raw);
      if (!ports) return ports.error();
      std::vector<std::string> edited;
      for (auto p : *ports) {
        auto po = ObjectEdit::Parse(p);
        if (!po) return po.error();
        std::string type;
        uint16_t pub = 0;
        Read(po->Get("Type"), &type);
        Read(po->Get("PublicPort"), &pub);
        // UDP stays as the engine reports it: no TCP listener stands for it.
        if (pub != 0 && type == "tcp") {
          auto local = pm.ProxyPort(ctx, id, pub);
          if (!local) return base::Wrap(local.error(), "failed to lookup or proxy port");
          po->Set("PublicPort", std::to_string(*local));
        }
        edited.push_back(po->Text());
      }
      obj->Set("Ports", JoinArray(edited));
    }
    out.push_back(obj->Text());
  }
  return JoinArray(out);
}

// The inspect answer with the host ports of the published TCP ports
// replaced; the port bindings of the host configuration stay.
base::Result<std::string> RewriteInspect(const base::Context& ctx, PortsManager& pm, const std::string& id,
                                         std::string_view body) {
  auto obj = ObjectEdit::Parse(body);
  if (!obj) return obj.error();
  auto ns_raw = obj->Get("NetworkSettings");
  if (!ns_raw || *ns_raw == "null") return std::string(body);
  auto ns = ObjectEdit::Parse(*ns_raw);
  if (!ns) return ns.error();
  auto map_raw = ns->Get("Ports");
  if (!map_raw || *map_raw == "null") return std::string(body);
  auto pmap = ObjectEdit::Parse(*map_raw);
  if (!pmap) return pmap.error();
  for (const auto& key : pmap->Keys()) {
    auto [proto, num] = nat::SplitProtoPort(key);
    auto bindings_raw = pmap->Get(key);
    if (!bindings_raw || *bindings_raw == "null") continue;
    auto bindings = SplitArray(*bindings_raw);
    if (!bindings) return bindings.error();
    std::vector<std::string> edited;
    for (auto b : *bindings) {
      auto bo = ObjectEdit::Parse(b);
      if (!bo) return bo.error();
      std::string host_port;
      Read(bo->Get("HostPort"), &host_port);
      auto n = nat::ParsePort(host_port);
      if (!n) return base::Wrap(n.error(), "failed to parse host port");
      if (*n > 0 && proto == "tcp") {
        auto local = pm.ProxyPort(ctx, id, static_cast<uint16_t>(*n));
        if (!local) return base::Wrap(local.error(), "failed to lookup or proxy port");
        bo->SetString("HostPort", std::to_string(*local));
      }
      edited.push_back(bo->Text());
    }
    pmap->Set(key, JoinArray(edited));
  }
  ns->Set("Ports", pmap->Text());
  obj->Set("NetworkSettings", ns->Text());
  return obj->Text();
}

// One run of the event-driven sync; returns only with an error.
base::Error SyncPorts(const base::Context& ctx, engine::client::Client& dc, containerPortInfoCache& cache,
                      PortsManager& pm, const logs::Slog& log) {
  engine::api::types::events::ListOptions o;
  o.Filters.Add("type", "container");
  o.Filters.Add("event", "start");
  o.Filters.Add("event", "die");
  o.Filters.Add("event", "destroy");
  auto [msgs, errs] = dc.Events(ctx, o);

  ct::ListOptions lo;
  auto [running, lerr] = dc.ContainerList(ctx, lo);
  if (lerr) {
    log.Warn("Failed to list containers for initial port sync. Existing containers may not be exposed.", "err",
             lerr.Message());
  }
  std::vector<base::Task> tasks;
  for (const auto& c : running) {
    std::vector<uint16_t> tcp;
    for (const auto& p : c.Ports.value_or(std::vector<ct::Port>{})) {
      if (p.Type != "tcp" || p.PublicPort == 0) continue;
      tcp.push_back(p.PublicPort);
      std::string id = c.ID;
      uint16_t port = p.PublicPort;
      tasks.push_back(base::Go([&pm, &log, ctx, id, port] {
        if (auto r = pm.ProxyPort(ctx, id, port); !r) log.Error("Failed to proxy the port", "err", r.error().Message());
      }, "ports-initial"));
    }
    cache.Set(c.ID, tcp);
  }
  for (auto& t : tasks) t.Wait();

  for (;;) {
    base::Error end;
    std::optional<engine::api::types::events::Message> m;
    base::Select(base::OnRecv(msgs, [&](std::optional<engine::api::types::events::Message> v) { m = std::move(v); }),
                 base::OnRecv(errs, [&](std::optional<base::Error> e) {
                   end = e && *e ? *e : base::ErrEOF();
                 }));
    if (end) return end;
    if (!m || m->Type != "container") continue;
    const std::string& id = m->Actor.ID;
    auto clog = log.With("container_id", id);
    if (m->Action == "die" || m->Action == "destroy") {
      cache.Delete(id);
      pm.StopByOwner(id);
    } else if (m->Action == "start") {
      auto info = cache.Get(ctx, id);
      if (!info) return info.error();
      for (uint16_t p : info->ports)
        if (auto r = pm.ProxyPort(ctx, id, p); !r) clog.Error("Failed to proxy the port", "err", r.error().Message());
    }
  }
}

}  // namespace

std::vector<uint16_t> ToTCPPorts(const ct::InspectResponse& c) {
  std::set<uint16_t> set;
  auto collect = [&](const nat::PortMap& m) {
    for (const auto& [key, bindings] : m) {
      if (key.Proto() != "tcp") continue;
      for (const auto& b : bindings) {
        auto n = nat::ParsePort(b.HostPort);
        if (!n) {
          logs::Logger().Warn("Failed to parse a port binding", "container_id", c.ID, "port", b.HostPort, "err",
                              n.error().Message());
          continue;
        }
        set.insert(static_cast<uint16_t>(*n));
      }
    }
  };
  if (c.HostConfig && c.HostConfig->PortBindings) collect(*c.HostConfig->PortBindings);
  if (c.NetworkSettings && c.NetworkSettings->Ports) collect(*c.NetworkSettings->Ports);
  set.erase(0);
  return {set.begin(), set.end()};
}

Middleware PortForwardingMiddleware(const base::Context& ctx, std::shared_ptr<engine::client::Client> engine,
                                    std::shared_ptr<PortsManager> ports) {
  auto cache = std::make_shared<containerPortInfoCache>(engine);
  auto log = logs::Logger();
  base::Go([ctx, engine, cache, ports, log] {
    unsigned attempt = 0;
    base::retry::Do(
        ctx, [&] { return SyncPorts(ctx, *engine, *cache, *ports, log); }, base::retry::Attempts(65535),
        base::retry::Delay(std::chrono::milliseconds(100)), base::retry::DelayType(base::retry::BackOffDelay),
        base::retry::MaxJitter(std::chrono::milliseconds(100)), base::retry::MaxDelay(std::chrono::seconds(1)),
        base::retry::LastErrorOnly(true),
        base::retry::RetryIf([](const base::Error& e) { return !base::As<events::PermanentEventsError>(e); }),
        base::retry::OnRetry([&](unsigned, const base::Error& e) {
          log.Debug("Failed to start ports syncing, retrying...", "attempt", static_cast<int64_t>(attempt++), "err",
                    e.Message());
        }))
        .Ignore();
  }, "ports-sync");

  auto start = [ctx, cache, ports](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    auto info = cache->Get(req->ctx, base::http::Vars(*req)["id"]);
    if (!info) return info.error();
    const std::string& owner = info->id;
    for (uint16_t p : info->ports) {
      if (auto r = ports->ProxyPort(ctx, owner, p); !r) {
        ports->StopByOwner(owner);
        return base::Wrap(r.error(), "proxy port");
      }
    }
    auto resp = next->RoundTrip(req);
    if (!resp) {
      ports->StopByOwner(owner);
      return resp.error();
    }
    if ((*resp)->status != 204) ports->StopByOwner(owner);
    return resp;
  };
  auto list = [ctx, ports](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    auto resp = next->RoundTrip(req);
    if (!resp || (*resp)->status != 200) return resp;
    auto body = ReadWhole(*resp);
    if (!body) return body.error();
    auto out = RewriteList(ctx, *ports, *body);
    if (!out) return out.error();
    return ReplaceBody(*resp, std::move(*out));
  };
  auto inspect = [ctx, cache, ports](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    auto resp = next->RoundTrip(req);
    if (!resp || (*resp)->status != 200) return resp;
    auto body = ReadWhole(*resp);
    if (!body) return body.error();
    ct::InspectResponse c;
    if (auto err = base::json::Unmarshal(*body, &c)) return err;
    cache->Set(c.ID, ToTCPPorts(c));
    auto out = RewriteInspect(ctx, *ports, c.ID, *body);
    if (!out) return out.error();
    return ReplaceBody(*resp, std::move(*out));
  };
  return NewMiddlewareChain({
      NewAPIMiddleware(Route("POST", "/containers/{id}/start"), start),
      NewAPIMiddleware(Route("GET", "/containers/json"), list),
      NewAPIMiddleware(Route("GET", "/containers/{id}/json"), inspect),
  });
}

}  // namespace agent::velkor
