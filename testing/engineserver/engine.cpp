/*
 * Simulates a container engine's HTTP API in memory. Install registers the routes on a test
 * server; their handlers and the Engine's own methods work on one shared Impl, guarded by its
 * mutex. Creating, starting, stopping, killing or removing a container appends to the event log,
 * and each append wakes the /events streams, which send the entries past their own position.
 * Starting a container opens real TCP listeners for its port bindings. Impl's methods take no lock
 * themselves: the caller holds mu.
 */
#include "testing/engineserver/engine.h"

#include <cstdlib>
#include <ctime>
#include <set>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/json/output.h"
#include "base/json/value.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace testing::engineserver {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s, true);
  return out;
}

std::string LabelsJSON(const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  for (const auto& [k, v] : labels) {
    if (out.size() > 1) out += ',';
    out += Quoted(k) + ":" + Quoted(v);
  }
  return out + "}";
}

// Just these three spellings count; "TRUE", "yes" and an empty value are false.
bool Truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

// Wall-clock time, because it is compared with the Unix time a client sends as since.
double NowSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// A container's published port: a listener that greets and echoes, as the
// service inside the container would. It listens on 127.0.0.2, so that a
// forwarder on this machine's 127.0.0.1 can take the same port number, as
// it would with the engine on another host.
struct Published {
  base::net::ListenerPtr listener;
  base::Task task;
};

// Returns null when the address can't be taken. Port 0 lets the system pick a port, which PortOf
// reads back. Each connection gets a task of its own, so a client that stays connected doesn't
// hold up the next.
std::shared_ptr<Published> Publish(int port, const std::string& name) {
  auto l = base::net::ListenTCP(std::string(kPublishIP) + ":" + std::to_string(port));
  if (!l) return nullptr;
  auto p = std::make_shared<Published>();
  p->listener = *l;
  p->task = base::Go([l = *l, name] {
    while (auto c = l->Accept(base::Background())) {
      base::Go([c = *c, name] {
        if (!c->Write("hello from " + name + "\n")) return (void)c->Close();
        std::string buf(64 * 1024, '\0');
        for (;;) {
          auto n = c->Read(buf.data(), buf.size());
          if (!n || !c->Write(buf.data(), *n)) break;
        }
        c->Close().Ignore();
      }, "engine-service-conn");
    }
  }, "engine-service");
  return p;
}

int PortOf(const base::net::Listener& l) {
  std::string a = l.Address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

struct Engine::Impl {
  // Closes all listeners before waiting for a task: an accept loop ends when its listener closes,
  // so waiting first would hang.
  ~Impl() {
    for (auto& [id, ps] : services)
      for (auto& p : ps) p->listener->Close().Ignore();
    for (auto& [id, ps] : services)
      for (auto& p : ps) p->task.Wait();
  }
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::vector<std::shared_ptr<Published>>> services;  // by container id
  std::condition_variable events_cv;
  std::vector<FakeContainer> containers;
  std::map<std::string, int> failed_pulls;
  // Full container ids, whatever form of reference the request uses.
  std::set<std::string> failed_removals;
  std::string info = R"({"ID":"fake-engine","Containers":0,"ServerVersion":"27.0.1","OperatingSystem":"Fake Linux",)"
                     R"("NCPU":4,"MemTotal":8589934592,"Name":"fake","ExperimentalMember":{"kept":true}})";
  // Keeps a copy of the labels, since a stream may filter by them after the container is gone.
  struct EventLine {
    std::string json;
    std::string action;
    std::map<std::string, std::string> labels;
    double at = 0;  // Unix seconds
  };
  // Append-only: each stream keeps an index into it, so removing or reordering entries would make
  // streams skip or repeat events.
  std::vector<EventLine> events;
  // Event streams past the point from which they send what happens.
  int event_streams = 0;
  int64_t loaded = 0;
  bool own_event_names = false;

  // The container named by ref (id, unique id prefix or name), or null.
  FakeContainer* Find(const std::string& ref) {
    // An exact id or name wins at once, even after a prefix match. With ids "ab1" and "ab2", "ab"
    // is ambiguous and gives null, while "ab1" gives the first. An empty ref skips the prefix
    // test, which it would pass for every id. The pointer goes stale once containers grows or
    // shrinks, so use it under the same lock.
    FakeContainer* prefix = nullptr;
    int prefixes = 0;
    for (auto& c : containers) {
      if (c.id == ref || c.name == ref || "/" + c.name == ref) return &c;
      if (!ref.empty() && c.id.compare(0, ref.size(), ref) == 0) {
        prefix = &c;
        ++prefixes;
      }
    }
    return prefixes == 1 ? prefix : nullptr;
  }

  // As engines do, the container's labels come among the attributes.
  void Event(const FakeContainer& c, const std::string& action) {
    // Labels called image or name are left out, since the attributes already hold members of those
    // names.
    std::string labels;
    for (const auto& [k, v] : c.labels)
      if (k != "image" && k != "name") labels += "," + Quoted(k) + ":" + Quoted(v);
    // timeNano is a running number, 1 for the first event, so it only tells the order; at holds
    // the real time that since is compared with.
    events.push_back({R"({"Type":"container","Action":)" + Quoted(action) + R"(,"Actor":{"ID":)" + Quoted(c.id) +
                          R"(,"Attributes":{"image":)" + Quoted(c.image) + R"(,"name":)" + Quoted(c.name) + labels +
                          R"(}},"scope":"local","timeNano":)" + std::to_string(events.size() + 1) + "}",
                      action, c.labels, NowSeconds()});
    events_cv.notify_all();
  }

  // Fills in what the caller left empty and returns the id. Start gets the stored copy, not c,
  // because the ports it publishes have to be recorded in the list.
  std::string Add(FakeContainer c) {
    if (c.id.empty()) c.id = base::SHA256Hex(base::NewUUIDv4());
    if (c.name.empty()) c.name = "c" + c.id.substr(0, 8);
    if (c.created == 0) c.created = static_cast<int64_t>(NowSeconds());
    containers.push_back(c);
    Event(c, "create");
    if (c.state == "running") {
      Start(containers.back());
      Event(c, "start");
    }
    return c.id;
  }

  // Publishes the TCP port bindings of c (UDP ones are only reported).
  void Start(FakeContainer& c) {
    // Cleared so that a restart doesn't list the ports of the last run.
    c.published.clear();
    for (const auto& [key, hosts] : c.port_bindings) {
      bool tcp = key.find("/udp") == std::string::npos;
      for (const auto& h : hosts) {
        int port = h.empty() ? 0 : std::stoi(h);
        if (tcp) {
          // A binding whose port can't be opened is left out of published, and the start still
          // succeeds. Otherwise the listener's own number replaces port, so a request for 0
          // reports the real one.
          auto p = Publish(port, c.name);
          if (!p) continue;
          port = PortOf(*p->listener);
          services[c.id].push_back(p);
        } else if (port == 0) {
          // No socket is opened for UDP, so a number is made up: 30000 while no key is published
          // yet.
          port = 30000 + static_cast<int>(c.published.size());
        }
        c.published[key].push_back(port);
      }
    }
  }

  void Stop(FakeContainer& c) {
    c.published.clear();
    auto it = services.find(c.id);
    if (it == services.end()) return;
    for (auto& p : it->second) p->listener->Close().Ignore();
    services.erase(it);
  }

  std::string PortsSummary(const FakeContainer& c) const {
    std::string out;
    for (const auto& [key, ports] : c.published) {
      // "53/udp" splits into private port 53 and type "udp"; a bare "53" counts as TCP. The
      // private port goes out unquoted, so the part before the slash has to be a number.
      size_t slash = key.find('/');
      std::string priv = key.substr(0, slash);
      std::string type = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
      for (int p : ports) {
        // Each port is listed for IPv4 and again for IPv6, so one binding gives two entries.
        for (const char* ip : {"0.0.0.0", "::"}) {
          if (!out.empty()) out += ',';
          out += R"({"IP":")" + std::string(ip) + R"(","PrivatePort":)" + priv + R"(,"PublicPort":)" +
                 std::to_string(p) + R"(,"Type":)" + Quoted(type) + "}";
        }
      }
    }
    return "[" + out + "]";
  }

  // Shows bindings as requested: an empty host port stays "" here even when a real port was
  // picked, which Inspect gives under NetworkSettings.
  static std::string PortMapJSON(const std::map<std::string, std::vector<std::string>>& m) {
    std::string out = "{";
    for (const auto& [key, hosts] : m) {
      if (out.size() > 1) out += ',';
      out += Quoted(key) + ":[";
      for (size_t i = 0; i < hosts.size(); ++i)
        out += std::string(i ? "," : "") + R"({"HostIp":"","HostPort":)" + Quoted(hosts[i]) + "}";
      out += "]";
    }
    return out + "}";
  }

  static std::string StatusText(const FakeContainer& c) {
    if (c.state == "running") return "Up Less than a second";
    if (c.state == "exited") return "Exited (0) Less than a second ago";
    return "Created";
  }

  std::string Summary(const FakeContainer& c) const {
    return R"({"Id":)" + Quoted(c.id) + R"(,"Names":[)" + Quoted("/" + c.name) + R"(],"Image":)" + Quoted(c.image) +
           R"(,"Created":)" + std::to_string(c.created) + R"(,"Labels":)" + LabelsJSON(c.labels) +
           R"(,"State":)" + Quoted(c.state) + R"(,"Status":)" + Quoted(StatusText(c)) + R"(,"Ports":)" +
           PortsSummary(c) + R"(,"Unknown":{"kept":1152921504606846976}})";
  }

  std::string Inspect(const FakeContainer& c) const {
    // Stop empties c.published, so a stopped container shows no ports under NetworkSettings while
    // HostConfig keeps its bindings.
    std::map<std::string, std::vector<std::string>> published;
    for (const auto& [key, ports] : c.published)
      for (int p : ports) {
        published[key].push_back(std::to_string(p));
      }
    std::string ns_ports;
    for (const auto& [key, hosts] : published) {
      if (!ns_ports.empty()) ns_ports += ',';
      ns_ports += Quoted(key) + ":[";
      for (size_t i = 0; i < hosts.size(); ++i) {
        ns_ports += std::string(i ? "," : "") + R"({"HostIp":"0.0.0.0","HostPort":)" + Quoted(hosts[i]) + "}," +
                    R"({"HostIp":"::","HostPort":)" + Quoted(hosts[i]) + "}";
      }
      ns_ports += "]";
    }
    return R"({"Id":)" + Quoted(c.id) + R"(,"Name":)" + Quoted("/" + c.name) + R"(,"Image":)" + Quoted(c.image) +
           R"(,"State":{"Status":)" + Quoted(c.state) + R"(,"Running":)" + (c.state == "running" ? "true" : "false") +
           R"(},"HostConfig":{"PortBindings":)" + PortMapJSON(c.port_bindings) + R"(},"Config":{"Image":)" +
           Quoted(c.image) + R"(,"Labels":)" + LabelsJSON(c.labels) + R"(},"NetworkSettings":{"Ports":{)" + ns_ports +
           R"(},"Unknown":{"kept":1152921504606846976}}})";
  }

  // The filters query as {"name": {"value": true}}.
  static bool Matches(const FakeContainer& c, const std::map<std::string, std::map<std::string, bool>>& filters) {
    // Every value switched on has to hold, and filter names not handled here are ignored. A label
    // filter "a=1" compares the value, while a bare "a" asks only that the label exists; id
    // matches as a prefix, name as any part.
    for (const auto& [name, values] : filters) {
      for (const auto& [value, on] : values) {
        if (!on) continue;
        if (name == "label") {
          size_t eq = value.find('=');
          std::string key = value.substr(0, eq);
          auto it = c.labels.find(key);
          if (it == c.labels.end()) return false;
          if (eq != std::string::npos && it->second != value.substr(eq + 1)) return false;
        } else if (name == "status") {
          if (c.state != value) return false;
        } else if (name == "name") {
          if (c.name.find(value) == std::string::npos) return false;
        } else if (name == "id") {
          if (c.id.compare(0, value.size(), value) != 0) return false;
        }
      }
    }
    return true;
  }
};

// The handlers share ownership of impl, not of the Engine, so they keep working if the returned
// pointer is dropped.
std::shared_ptr<Engine> Engine::Install(Server& srv) {
  auto e = std::shared_ptr<Engine>(new Engine());
  e->impl_ = std::make_shared<Impl>();
  auto impl = e->impl_;

  srv.Reply("", "/_ping", PingOK("1.51"));

  srv.Handle("POST", "/containers/create", [impl](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(*r.body);
    base::json::Value v;
    if (!body || base::json::Unmarshal(*body, &v) || !v.IsObject()) {
      return WriteAnswer(w, ErrorJSON(400, "invalid JSON"));
    }
    FakeContainer c;
    c.create_body = *body;
    c.name = r.url.Query().Get("name");
    if (const auto* image = v.Find("Image"); image && image->IsString()) c.image = image->AsString();
    if (c.image.empty()) return WriteAnswer(w, ErrorJSON(400, "No command specified"));
    if (const auto* labels = v.Find("Labels"); labels && labels->IsObject()) {
      for (const auto& [k, lv] : labels->AsObject()) c.labels[k] = lv.IsString() ? lv.AsString() : "";
    }
    if (const auto* hc = v.Find("HostConfig"); hc && hc->IsObject()) {
      if (const auto* pb = hc->Find("PortBindings"); pb && pb->IsObject()) {
        for (const auto& [key, list] : pb->AsObject()) {
          // The key is entered before the list is checked, so a null list still shows up, with no
          // host ports and nothing to publish.
          auto& hosts = c.port_bindings[key];
          if (!list.IsArray()) continue;
          for (const auto& b : list.AsArray()) {
            const auto* hp = b.IsObject() ? b.Find("HostPort") : nullptr;
            // A missing HostPort becomes "", which Start takes as a request for any free port.
            hosts.push_back(hp && hp->IsString() ? hp->AsString() : "");
          }
        }
      }
    }
    // One lock spans the name check and Add, so two requests at once can't both take a name.
    std::lock_guard lk(impl->mu);
    if (!c.name.empty() && impl->Find(c.name)) {
      return WriteAnswer(w, ErrorJSON(409, "Conflict. The container name \"/" + c.name + "\" is already in use"));
    }
    std::string id = impl->Add(std::move(c));
    WriteAnswer(w, JSON(201, R"({"Id":)" + Quoted(id) + R"(,"Warnings":[]})" "\n"));
  });

  // start, stop and kill: a state change, 304 when already there.
  auto lifecycle = [impl](std::string to, std::string action, int same_status) {
    return [=](ResponseWriter& w, Request& r) {
      std::lock_guard lk(impl->mu);
      FakeContainer* c = impl->Find(base::http::Vars(r)["id"]);
      if (!c) return WriteAnswer(w, ErrorJSON(404, "No such container: " + base::http::Vars(r)["id"]));
      // True when both are running or both aren't. Stopping a container that was never started
      // therefore answers same_status too: 304 for stop, 409 for kill.
      if ((to == "running") == (c->state == "running")) return WriteAnswer(w, Status(same_status));
      c->state = to;
      if (to == "running") {
        impl->Start(*c);
      } else {
        impl->Stop(*c);
        impl->Event(*c, "die");
      }
      impl->Event(*c, action);
      WriteAnswer(w, Status(204));
    };
  };
  srv.Handle("POST", "/containers/{id}/start", lifecycle("running", "start", 304));
  srv.Handle("POST", "/containers/{id}/stop", lifecycle("exited", "stop", 304));
  srv.Handle("POST", "/containers/{id}/kill", lifecycle("exited", "kill", 409));

  srv.Handle("DELETE", "/containers/{id}", [impl](ResponseWriter& w, Request& r) {
    std::lock_guard lk(impl->mu);
    std::string ref = base::http::Vars(r)["id"];
    FakeContainer* c = impl->Find(ref);
    if (!c) return WriteAnswer(w, ErrorJSON(404, "No such container: " + ref));
    // Checked before any change, so a refused removal leaves the container as it was, even with
    // force.
    if (impl->failed_removals.count(c->id)) return WriteAnswer(w, ErrorJSON(500, "removal failed"));
    if (c->state == "running" && !Truthy(r.url.Query().Get("force"))) {
      return WriteAnswer(w, ErrorJSON(409, "cannot remove a running container"));
    }
    if (c->state == "running") {
      impl->Stop(*c);
      impl->Event(*c, "die");
    }
    impl->Event(*c, impl->own_event_names ? "remove" : "destroy");
    // Copied because c points into the vector, whose elements erase_if moves while the predicate
    // still compares ids.
    std::string id = c->id;
    std::erase_if(impl->containers, [&](const FakeContainer& x) { return x.id == id; });
    WriteAnswer(w, Status(204));
  });

  srv.Handle("GET", "/containers/{id}/json", [impl](ResponseWriter& w, Request& r) {
    std::lock_guard lk(impl->mu);
    std::string ref = base::http::Vars(r)["id"];
    FakeContainer* c = impl->Find(ref);
    if (!c) return WriteAnswer(w, ErrorJSON(404, "No such container: " + ref));
    WriteAnswer(w, JSON(200, impl->Inspect(*c) + "\n"));
  });

  srv.Handle("GET", "/containers/json", [impl](ResponseWriter& w, Request& r) {
    auto q = r.url.Query();
    std::map<std::string, std::map<std::string, bool>> filters;
    if (std::string f = q.Get("filters"); !f.empty() && base::json::Unmarshal(f, &filters)) {
      return WriteAnswer(w, ErrorJSON(400, "invalid filters"));
    }
    bool all = Truthy(q.Get("all"));
    // Both -1 and 0 mean no limit. Only containers that pass the state check and the filters are
    // counted, so limit=2 gives the first two matches in the order they were added.
    int limit = q.Get("limit").empty() ? -1 : std::stoi(q.Get("limit"));
    std::lock_guard lk(impl->mu);
    std::string out = "[";
    int n = 0;
    for (const auto& c : impl->containers) {
      if (!all && c.state != "running") continue;
      if (!Impl::Matches(c, filters)) continue;
      if (limit > 0 && n >= limit) break;
      if (n++) out += ',';
      out += impl->Summary(c);
    }
    WriteAnswer(w, JSON(200, out + "]\n"));
  });

  srv.Handle("GET", "/events", [impl](ResponseWriter& w, Request& r) {
    // Only the type, event and label filters; every event is a container's.
    std::map<std::string, std::map<std::string, bool>> filters;
    if (std::string f = r.url.Query().Get("filters"); !f.empty() && base::json::Unmarshal(f, &filters)) {
      return WriteAnswer(w, ErrorJSON(400, "invalid filters"));
    }
    // Call it with mu held, as it reads own_event_names. The labels go into an otherwise blank
    // container so that Matches can check them; filters["label"] makes an empty entry when there
    // is no such filter, and that lets all labels through.
    auto wanted = [&](const Impl::EventLine& e) {
      if (filters.count("type") && !filters["type"].count("container")) return false;
      if (filters.count("event") && !filters["event"].count(e.action)) return false;
      // Names of its own for a death and a removal: an event filter never matches them.
      if (impl->own_event_names && filters.count("event") && (e.action == "die" || e.action == "remove")) return false;
      FakeContainer c;
      c.labels = e.labels;
      return Impl::Matches(c, {{"label", filters["label"]}});
    };
    // Only what happens from now on, or since the time asked for.
    const std::string since = r.url.Query().Get("since");
    size_t sent;
    {
      std::lock_guard lk(impl->mu);
      sent = impl->events.size();
      if (!since.empty()) {
        // Walks back over the events at or after from: with times 10, 20, 30 and since=20, sent
        // goes from 3 to 1 and the last two are replayed. Text that isn't a number reads as 0 and
        // replays everything.
        const double from = std::strtod(since.c_str(), nullptr);
        while (sent > 0 && impl->events[sent - 1].at >= from) --sent;
      }
      // Counted under the same lock that fixed sent: once a test sees the count rise, this
      // stream's starting point is set and later events fall after it.
      ++impl->event_streams;
    }
    base::Cleanup ended([impl] {
      std::lock_guard lk(impl->mu);
      --impl->event_streams;
    });
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (w.Flush()) return;
    // A cancelled request adds no event, so it has to wake the wait itself. Taking mu first keeps
    // the wake-up from falling between the wait's check and its sleep, where it would be lost.
    auto unregister = base::AfterFunc(r.ctx, [impl] {
      std::lock_guard lk(impl->mu);
      impl->events_cv.notify_all();
    });
    for (;;) {
      // Lines are gathered under the lock and written after its release, so a slow client doesn't
      // block other handlers. sent moves past unwanted events too, or the next wait would return
      // at once, over and over.
      std::vector<std::string> lines;
      {
        std::unique_lock lk(impl->mu);
        impl->events_cv.wait(lk, [&] { return impl->events.size() > sent || r.ctx.Err(); });
        if (r.ctx.Err()) break;
        for (size_t i = sent; i < impl->events.size(); ++i)
          if (wanted(impl->events[i])) lines.push_back(impl->events[i].json);
        sent = impl->events.size();
      }
      for (const auto& l : lines) {
        if (!w.Write(l + "\n")) return (void)unregister();
      }
      if (w.Flush()) break;
    }
    unregister();
  });

  srv.Handle("POST", "/images/create", [impl](ResponseWriter& w, Request& r) {
    std::string image = r.url.Query().Get("fromImage");
    {
      std::lock_guard lk(impl->mu);
      // Looked up by fromImage alone, without the tag. A failure has to be answered here, before
      // the 200 goes out and fixes the status.
      auto it = impl->failed_pulls.find(image);
      if (it != impl->failed_pulls.end()) {
        return WriteAnswer(w, ErrorJSON(it->second, it->second == 429 ? "toomanyrequests: rate limit reached"
                                                                       : "pull access denied for " + image));
      }
    }
    std::string tag = r.url.Query().Get("tag");
    if (tag.empty()) tag = "latest";
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"status":"Pulling from library/)" + image + R"(","id":)" + Quoted(tag) + "}\n");
    (void)w.Flush();
    (void)w.Write(R"({"status":"Status: Downloaded newer image for )" + image + ":" + tag + "\"}\n");
  });

  srv.HandleStreaming("POST", "/images/load", [impl](ResponseWriter& w, Request& r) {
    std::string buf(64 * 1024, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n) {
        // End of input is the normal way out. Another error answers 500 and leaves loaded alone,
        // so it counts complete uploads only.
        if (!base::Is(n.error(), base::ErrEOF())) return WriteAnswer(w, ErrorJSON(500, n.error().Message()));
        break;
      }
      total += static_cast<int64_t>(*n);
    }
    {
      std::lock_guard lk(impl->mu);
      impl->loaded += total;
    }
    WriteAnswer(w, JSON(200, R"({"stream":"Loaded image: fake:latest ()" + std::to_string(total) + " bytes)\\n\"}\n"));
  });

  srv.Handle("GET", "/info", [impl](ResponseWriter& w, Request&) {
    std::lock_guard lk(impl->mu);
    WriteAnswer(w, JSON(200, impl->info + "\n"));
  });

  // Attach: the raw stream echoes what the client sends, and once the client
  // half-closes, writes "bye" and closes its own side.
  srv.Handle("POST", "/containers/{id}/attach", [impl](ResponseWriter& w, Request& r) {
    {
      // The lock covers just the lookup; held through the echo loop, it would block the other
      // handlers until the client left.
      std::lock_guard lk(impl->mu);
      if (!impl->Find(base::http::Vars(r)["id"])) return WriteAnswer(w, ErrorJSON(404, "No such container"));
    }
    auto conn = w.Hijack();
    if (!conn) return base::http::WriteError(w, conn.error().Message(), 500);
    // Once the connection is hijacked, the status line and headers have to be written by hand.
    std::string head =
        "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.velkor.raw-stream\r\nConnection: Upgrade\r\n"
        "Upgrade: tcp\r\n\r\n";
    if (!(*conn)->Write(head)) return (void)(*conn)->Close();
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = (*conn)->Read(buf.data(), buf.size());
      if (!n) break;
      if (!(*conn)->Write(buf.data(), *n)) break;
    }
    (void)(*conn)->Write(std::string_view("bye"));
    (void)(*conn)->CloseWrite();
    (void)(*conn)->Close();
  });

  return e;
}

std::string Engine::AddContainer(FakeContainer c) {
  std::lock_guard lk(impl_->mu);
  return impl_->Add(std::move(c));
}

int Engine::EventStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->event_streams;
}

std::vector<FakeContainer> Engine::Containers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->containers;
}

// Applies to later pulls of exactly this name; a second call replaces the status.
void Engine::FailPull(std::string image, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->failed_pulls[std::move(image)] = status;
}

void Engine::SetInfo(std::string json) {
  std::lock_guard lk(impl_->mu);
  impl_->info = std::move(json);
}

// Later removals are logged as "remove". Deaths keep the action "die", yet a stream with an event
// filter gets neither. Nothing switches this back.
void Engine::UseOwnEventNames() {
  std::lock_guard lk(impl_->mu);
  impl_->own_event_names = true;
}

// Takes the full id, as the removal handler looks up the container's own id; a name or a shortened
// id has no effect.
void Engine::FailRemove(std::string id) {
  std::lock_guard lk(impl_->mu);
  impl_->failed_removals.insert(std::move(id));
}

int64_t Engine::LoadedBytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->loaded;
}

}  // namespace testing::engineserver
