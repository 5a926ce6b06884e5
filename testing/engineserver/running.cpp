/*
 * Serves the container list of a scripted engine and backs its published ports with echo
 * listeners. Adding a running container, or switching one to running, starts an accept task per
 * published port; leaving that state, removal and destruction stop them again. The list route and
 * the test's calls meet in one shared Impl, whose mutex covers the containers, while an Echo has
 * its own mutex for its connections. Where both are needed the Impl's is taken first; the accept
 * tasks take just the Echo's.
 */
#include "testing/engineserver/running.h"

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/json/output.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace testing::engineserver {

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s, true);
  return out;
}

// One published port: a listener on 127.0.0.1 echoing every connection.
struct Echo {
  base::net::ListenerPtr listener;
  uint16_t port = 0;
  base::Task task;
  std::mutex mu;  // guards conns
  std::vector<base::net::StreamPtr> conns;

  // The order matters: closing the listener makes Accept fail, which ends the accept task, and
  // after the wait nothing adds to conns any more. mu is taken after the wait because the accept
  // task locks it too; holding it while waiting could deadlock. Closing the streams ends the
  // connection tasks' reads, but those tasks are not waited for.
  void Stop() {
    listener->Close().Ignore();
    task.Wait();
    std::lock_guard<std::mutex> lk(mu);
    for (auto& c : conns) c->Close().Ignore();
  }
};

std::shared_ptr<Echo> StartEcho(std::atomic<int>* accepted) {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return nullptr;
  auto e = std::make_shared<Echo>();
  e->listener = *l;
  std::string a = (*l)->Address();
  e->port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  // Weak, since the Echo owns this task: a shared pointer in the task would keep its own owner
  // alive.
  std::weak_ptr<Echo> weak = e;
  e->task = base::Go([l = *l, weak, accepted] {
    while (auto c = l->Accept(base::Background())) {
      ++*accepted;
      if (auto e = weak.lock()) {
        std::lock_guard<std::mutex> lk(e->mu);
        e->conns.push_back(*c);
      }
      base::Go([c = *c] {
        std::string buf(256 * 1024, '\0');
        for (;;) {
          auto n = c->Read(buf.data(), buf.size());
          if (!n) {
            // The end of input shows up as a failed read and is passed back as the end of output,
            // so a client that half-closes can read its echo to the end.
            c->CloseWrite().Ignore();
            break;
          }
          if (!c->Write(buf.data(), *n)) break;
        }
      }, "running-echo-conn");
    }
  }, "running-echo");
  return e;
}

}  // namespace

struct RunningContainers::Impl {
  struct Container {
    std::string id;
    RunningContainer def;
    std::map<uint16_t, std::shared_ptr<Echo>> echoes;
  };
  mutable std::mutex mu;  // guards containers
  std::vector<Container> containers;
  std::atomic<int> accepted{0};

  Container* Find(const std::string& id) {
    for (auto& c : containers)
      if (c.id == id) return &c;
    return nullptr;
  }

  void Publish(Container& c) {
    // A port whose listener can't be opened gets no entry, so the list omits it and PublicPort
    // gives 0.
    for (uint16_t p : c.def.published)
      if (auto e = StartEcho(&accepted)) c.echoes[p] = e;
  }

  static void Unpublish(Container& c) {
    for (auto& [p, e] : c.echoes) e->Stop();
    c.echoes.clear();
  }

  std::string Summary(const Container& c) const {
    std::string ports;
    // Published ports come from the live echoes, not from def.published, so an exited container
    // lists just its exposed ones.
    for (auto& [p, e] : c.echoes) {
      if (!ports.empty()) ports += ',';
      ports += R"({"IP":"127.0.0.1","PrivatePort":)" + std::to_string(p) + R"(,"PublicPort":)" +
               std::to_string(e->port) + R"(,"Type":"tcp"})";
    }
    for (uint16_t p : c.def.exposed) {
      if (!ports.empty()) ports += ',';
      ports += R"({"PrivatePort":)" + std::to_string(p) + R"(,"Type":"tcp"})";
    }
    std::string labels;
    for (const auto& [k, v] : c.def.labels) labels += (labels.empty() ? "" : ",") + Quoted(k) + ":" + Quoted(v);
    return R"({"Id":)" + Quoted(c.id) + R"(,"Names":[)" + Quoted("/" + c.def.name) + R"(],"Image":)" +
           Quoted(c.def.image) + R"(,"Created":)" + std::to_string(c.def.created) + R"(,"Ports":[)" + ports +
           R"(],"Labels":{)" + labels + R"(},"State":)" + Quoted(c.def.state) + "}";
  }

  static bool Matches(const Container& c, const std::map<std::string, std::map<std::string, bool>>& filters) {
    for (const auto& [name, values] : filters) {
      for (const auto& [value, on] : values) {
        if (!on) continue;
        if (name == "status" && c.def.state != value) return false;
        if (name == "label") {
          // "env=prod" splits at 3 into key "env" and value "prod", and both must match. Plain
          // "env" leaves eq at npos, so substr takes it whole and the label merely has to exist.
          size_t eq = value.find('=');
          auto it = c.def.labels.find(value.substr(0, eq));
          if (it == c.def.labels.end()) return false;
          if (eq != std::string::npos && it->second != value.substr(eq + 1)) return false;
        }
      }
    }
    return true;
  }
};

std::shared_ptr<RunningContainers> RunningContainers::Install(Server& srv) {
  auto r = std::shared_ptr<RunningContainers>(new RunningContainers());
  r->impl_ = std::make_shared<Impl>();
  // The route stays in the server, so it holds the Impl weakly; once the set is gone, requests get
  // a 500.
  std::weak_ptr<Impl> weak = r->impl_;
  srv.Handle("GET", "/containers/json", [weak](base::http::ResponseWriter& w, base::http::Request& req) {
    auto impl = weak.lock();
    if (!impl) return WriteAnswer(w, ErrorJSON(500, "gone"));
    std::map<std::string, std::map<std::string, bool>> filters;
    if (std::string f = req.url.Query().Get("filters"); !f.empty() && base::json::Unmarshal(f, &filters))
      return WriteAnswer(w, ErrorJSON(400, "invalid filters"));
    bool all = req.url.Query().Get("all") == "1";
    std::string out;
    {
      std::lock_guard<std::mutex> lk(impl->mu);
      for (const auto& c : impl->containers) {
        if (!all && c.def.state != "running") continue;
        if (!Impl::Matches(c, filters)) continue;
        out += (out.empty() ? "" : ",") + impl->Summary(c);
      }
    }
    WriteAnswer(w, JSON(200, "[" + out + "]\n"));
  });
  return r;
}

RunningContainers::~RunningContainers() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& c : impl_->containers) Impl::Unpublish(c);
}

std::string RunningContainers::Add(RunningContainer def) {
  Impl::Container c{base::SHA256Hex(base::NewUUIDv4()), std::move(def), {}};
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Published before the container joins the list, so a list request can't see it with its ports
  // still being opened.
  if (c.def.state == "running") impl_->Publish(c);
  impl_->containers.push_back(std::move(c));
  return impl_->containers.back().id;
}

void RunningContainers::SetState(const std::string& id, const std::string& state) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto* c = impl_->Find(id);
  // Repeating a state must not publish again, which would replace live echoes with new ones on
  // other ports.
  if (!c || c->def.state == state) return;
  c->def.state = state;
  if (state == "running") {
    // The listeners are new, so ask PublicPort again after a restart.
    impl_->Publish(*c);
  } else {
    Impl::Unpublish(*c);
  }
}

void RunningContainers::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto it = impl_->containers.begin(); it != impl_->containers.end(); ++it) {
    if (it->id != id) continue;
    Impl::Unpublish(*it);
    impl_->containers.erase(it);
    return;
  }
}

uint16_t RunningContainers::PublicPort(const std::string& id, uint16_t container_port) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto* c = impl_->Find(id);
  if (!c) return 0;
  auto it = c->echoes.find(container_port);
  return it == c->echoes.end() ? 0 : it->second->port;
}

int RunningContainers::Accepted() const { return impl_->accepted.load(); }

}  // namespace testing::engineserver
