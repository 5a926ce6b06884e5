// The port forwarding middleware: the start, list and inspect routes and the
// sync task that follows container starts and deaths on the event stream.
#include <algorithm>
#include <map>
#include <set>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/events/listener.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "agent/pkg/velkor/ports.h"
#include "base/json/codec.h"
#include "base/http/status.h"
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

// A container's full id and TCP host ports, with the specific address a
// port is published on where it has one.
struct PortInfo {
  std::string id;
  std::vector<uint16_t> ports;
  std::map<uint16_t, std::string> hosts;

  std::string HostOf(uint16_t port) const {
    auto it = hosts.find(port);
    return it == hosts.end() ? "" : it->second;
  }
};

bool Unspecified(const std::string& ip) { return ip.empty() || ip == "0.0.0.0" || ip == "::"; }

// The address each TCP host port of c is published on, for the ports bound
// to specific addresses only: a port also bound on every address is
// reachable at the engine host's own.
std::map<uint16_t, std::string> PublishedHosts(const ct::InspectResponse& c) {
  std::map<uint16_t, std::string> specific;
  std::set<uint16_t> everywhere;
  auto collect = [&](const nat::PortMap& m) {
    for (const auto& [key, bindings] : m) {
      if (key.Proto() != "tcp") continue;
      for (const auto& b : bindings) {
        auto n = nat::ParsePort(b.HostPort);
        if (!n || *n <= 0) continue;
        auto port = static_cast<uint16_t>(*n);
        if (Unspecified(b.HostIP)) everywhere.insert(port);
        else specific.emplace(port, b.HostIP);
      }
    }
  };
  if (c.NetworkSettings && c.NetworkSettings->Ports) collect(*c.NetworkSettings->Ports);
  if (c.HostConfig && c.HostConfig->PortBindings) collect(*c.HostConfig->PortBindings);
  for (uint16_t p : everywhere) specific.erase(p);
  return specific;
}

PortInfo InfoOf(const ct::InspectResponse& c) { return PortInfo{c.ID, ToTCPPorts(c), PublishedHosts(c)}; }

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
      return InfoOf(c);
    });
  }
  // As Get, inspecting with load on a miss.
  base::Result<PortInfo> Get(const std::string& ref, const std::function<base::Result<PortInfo>()>& load) {
    return cache.Memoize(ref, load);
  }
  void Set(PortInfo info) {
    std::string id = info.id;
    cache.cache().Set(id, std::move(info));
  }
  // Drops every entry of the container id, under its id or another reference.
  void Delete(const std::string& id) {
    for (const auto& [k, v] : cache.cache().Items())
      if (k == id || v.id == id) cache.cache().Delete(k);
  }

  base::Memoizer<PortInfo> cache;
  std::shared_ptr<engine::client::Client> dc;
};

// An engine answer other than 200 to the start route's own inspect, kept
// whole: every start waiting on that inspect passes it to its client as the
// engine gave it.
class engineAnswer : public base::ErrorNode {
 public:
  engineAnswer(int status, base::http::Header header, std::string body)
      : status(status), header(std::move(header)), body(std::move(body)) {}
  std::string Text() const override { return fmt::format("inspect answered {}", status); }

  ResponsePtr Response(const RequestPtr& req) const {
    auto resp = std::make_shared<base::http::Response>();
    resp->request = req;
    resp->status = status;
    resp->status_text = base::http::StatusText(status);
    resp->header = header;
    resp->content_length = static_cast<int64_t>(body.size());
    resp->header.Set("Content-Length", std::to_string(body.size()));
    resp->header.Del("Transfer-Encoding");
    resp->body = base::http::StringBody(body);
    return resp;
  }

  int status;
  base::http::Header header;
  std::string body;
};

// The inspect call for the container a start names, under the start's API
// version, with the start's headers and context.
RequestPtr InspectFor(const base::http::Request& start, const std::string& ref) {
  auto r = CopyRequest(start);
  std::string version = base::http::Vars(start)["api"];
  r->method = "GET";
  r->url = base::url::URL();
  r->url.path = (version.empty() ? "" : "/" + version) + "/containers/" + ref + "/json";
  r->request_uri.clear();
  r->header.Del("Content-Length");
  r->header.Del("Content-Type");
  r->header.Del("Transfer-Encoding");
  r->body = base::http::EmptyBody();
  r->content_length = 0;
  r->get_body = nullptr;
  return r;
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

// The list answer with each TCP public port replaced by its local port and
// its address by the one the local listener is on (an engine may leave it
// out, and clients then show no mapping at all); entries that become equal
// (one per address family on the engine's host) are given once. Every
// other byte stays as the engine sent it.
base::Result<std::string> RewriteList(const base::Context& ctx, PortsManager& pm, std::string_view body) {
  auto entries = ArrayEdit::Parse(body);
  if (!entries) return entries.error();
  for (size_t i = 0; i < entries->size(); ++i) {
    auto obj = ObjectEdit::Parse(entries->Get(i));
    if (!obj) return obj.error();
    std::string id;
    Read(obj->Get("Id"), &id);
    auto ports_raw = obj->Get("Ports");
    if (!ports_raw || *ports_raw == "null") continue;
    auto ports = ArrayEdit::Parse(*ports_raw);
    if (!ports) return ports.error();
    bool changed = false;
    std::set<std::pair<uint16_t, uint16_t>> forwarded;  // private and local port
    for (size_t j = 0; j < ports->size();) {
      auto po = ObjectEdit::Parse(ports->Get(j));
      if (!po) return po.error();
      std::string type, ip;
      uint16_t pub = 0, priv = 0;
      Read(po->Get("IP"), &ip);
      Read(po->Get("Type"), &type);
      Read(po->Get("PublicPort"), &pub);
      Read(po->Get("PrivatePort"), &priv);
      // UDP stays as the engine reports it: no TCP listener stands for it.
      if (pub == 0 || type != "tcp") {
        ++j;
        continue;
      }
      auto local = pm.ProxyPort(ctx, id, pub, Unspecified(ip) ? "" : ip);
      if (!local) return base::Wrap(local.error(), "failed to lookup or proxy port");
      changed = true;
      if (!forwarded.insert({priv, *local}).second) {
        ports->Remove(j);
        continue;
      }
      po->SetString("IP", kLocalPortsHost);
      if (*local != pub) po->Set("PublicPort", std::to_string(*local));
      ports->Set(j, po->Text());
      ++j;
    }
    if (!changed) continue;
    obj->Set("Ports", ports->Text());
    entries->Set(i, obj->Text());
  }
  return entries->Text();
}

// The inspect answer with the host ports of the published TCP ports
// replaced; the port bindings of the host configuration stay, and so does
// every other byte.
base::Result<std::string> RewriteInspect(const base::Context& ctx, PortsManager& pm, const PortInfo& info,
                                         std::string_view body) {
  const std::string& id = info.id;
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
  bool changed = false;
  for (const auto& key : pmap->Keys()) {
    auto [proto, num] = nat::SplitProtoPort(key);
    auto bindings_raw = pmap->Get(key);
    if (!bindings_raw || *bindings_raw == "null") continue;
    auto bindings = ArrayEdit::Parse(*bindings_raw);
    if (!bindings) return bindings.error();
    bool key_changed = false;
    for (size_t i = 0; i < bindings->size(); ++i) {
      auto bo = ObjectEdit::Parse(bindings->Get(i));
      if (!bo) return bo.error();
      std::string host_port;
      Read(bo->Get("HostPort"), &host_port);
      auto n = nat::ParsePort(host_port);
      if (!n) return base::Wrap(n.error(), "failed to parse host port");
      if (*n <= 0 || proto != "tcp") continue;
      auto local = pm.ProxyPort(ctx, id, static_cast<uint16_t>(*n), info.HostOf(static_cast<uint16_t>(*n)));
      if (!local) return base::Wrap(local.error(), "failed to lookup or proxy port");
      if (*local == *n) continue;
      bo->SetString("HostPort", std::to_string(*local));
      bindings->Set(i, bo->Text());
      key_changed = true;
    }
    if (!key_changed) continue;
    pmap->Set(key, bindings->Text());
    changed = true;
  }
  if (!changed) return std::string(body);
  ns->Set("Ports", pmap->Text());
  obj->Set("NetworkSettings", ns->Text());
  return obj->Text();
}

// The actions that end a container's ports: removal is "remove" on some
// engines and "destroy" on others, and a removal may come without a death.
bool IsContainerEnd(std::string_view action) {
  return action == "die" || action == "destroy" || action == "remove";
}

// One run of the event-driven sync; returns only with an error.
base::Error SyncPorts(const base::Context& ctx, engine::client::Client& dc, containerPortInfoCache& cache,
                      PortsManager& pm, const logs::Slog& log) {
  // The type alone: some engines match an event filter against names of
  // their own ("died"), and a container's end would never come.
  engine::api::types::events::ListOptions o;
  o.Filters.Add("type", "container");
  auto [msgs, errs] = dc.Events(ctx, o);

  ct::ListOptions lo;
  auto [running, lerr] = dc.ContainerList(ctx, lo);
  if (lerr) {
    log.Warn("Failed to list containers for initial port sync. Existing containers may not be exposed.", "err",
             lerr.Message());
  }
  std::vector<base::Task> tasks;
  for (const auto& c : running) {
    PortInfo info{c.ID, {}, {}};
    for (const auto& p : c.Ports.value_or(std::vector<ct::Port>{})) {
      if (p.Type != "tcp" || p.PublicPort == 0) continue;
      if (std::find(info.ports.begin(), info.ports.end(), p.PublicPort) == info.ports.end())
        info.ports.push_back(p.PublicPort);
      if (!Unspecified(p.IP)) info.hosts.emplace(p.PublicPort, p.IP);
    }
    bool unnamed = false;
    for (const auto& p : c.Ports.value_or(std::vector<ct::Port>{})) {
      if (Unspecified(p.IP)) info.hosts.erase(p.PublicPort);
      unnamed = unnamed || (p.Type == "tcp" && p.PublicPort != 0 && p.IP.empty());
    }
    // An engine that leaves the address out of its list says it in the
    // container's inspect.
    if (unnamed) {
      auto [full, ierr] = dc.ContainerInspect(ctx, c.ID);
      if (!ierr) info = InfoOf(full);
    }
    for (uint16_t port : info.ports) {
      std::string id = c.ID;
      std::string hostIP = info.HostOf(port);
      auto one = [&pm, &log, ctx, id, port, hostIP] {
        if (auto r = pm.ProxyPort(ctx, id, port, hostIP); !r)
          log.Error("Failed to proxy the port", "err", r.error().Message());
      };
      // Without a task of its own the port is mapped here, one after another.
      if (auto t = base::TryGo(one, "ports-initial")) tasks.push_back(*t);
      else one();
    }
    cache.Set(std::move(info));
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
    if (IsContainerEnd(m->Action)) {
      cache.Delete(id);
      pm.StopByOwner(id);
    } else if (m->Action == "start") {
      auto info = cache.Get(ctx, id);
      if (!info) return info.error();
      for (uint16_t p : info->ports)
        if (auto r = pm.ProxyPort(ctx, id, p, info->HostOf(p)); !r)
          clog.Error("Failed to proxy the port", "err", r.error().Message());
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
  auto sync = base::TryGo([ctx, engine, cache, ports, log] {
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
  // The routes still map the ports of the containers they see.
  if (!sync) log.Error("Failed to start ports syncing", "err", sync.error().Message());

  auto start = [ctx, cache, ports](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    std::string ref = base::http::Vars(*req)["id"];
    // The inspect goes the start's own way to the engine, so that an engine
    // that refuses it (no such container) answers the client itself.
    auto info = cache->Get(ref, [&]() -> base::Result<PortInfo> {
      auto resp = next->RoundTrip(InspectFor(*req, ref));
      if (!resp) return resp.error();
      auto body = ReadWhole(*resp);
      if (!body) return body.error();
      if ((*resp)->status != 200)
        return base::Error(std::make_shared<engineAnswer>((*resp)->status, (*resp)->header, std::move(*body)));
      ct::InspectResponse c;
      if (auto err = base::json::Unmarshal(*body, &c)) return err;
      return InfoOf(c);
    });
    if (!info) {
      if (auto* answer = base::As<engineAnswer>(info.error())) return answer->Response(req);
      return info.error();
    }
    const std::string& owner = info->id;
    for (uint16_t p : info->ports) {
      if (auto r = ports->ProxyPort(ctx, owner, p, info->HostOf(p)); !r) {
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
    return SetResponseBody(*resp, std::move(*out));
  };
  auto inspect = [ctx, cache, ports](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
    auto resp = next->RoundTrip(req);
    if (!resp || (*resp)->status != 200) return resp;
    auto body = ReadWhole(*resp);
    if (!body) return body.error();
    ct::InspectResponse c;
    if (auto err = base::json::Unmarshal(*body, &c)) return err;
    PortInfo info = InfoOf(c);
    cache->Set(info);
    auto out = RewriteInspect(ctx, *ports, info, *body);
    if (!out) return out.error();
    return SetResponseBody(*resp, std::move(*out));
  };
  return NewMiddlewareChain({
      NewAPIMiddleware(Route("POST", "/containers/{id}/start"), start),
      NewAPIMiddleware(Route("GET", "/containers/json"), list),
      NewAPIMiddleware(Route("GET", "/containers/{id}/json"), inspect),
  });
}

}  // namespace agent::velkor
