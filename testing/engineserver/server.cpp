/*
 * Routes requests to scripted answers and records them on the way. Handle, Reply, Stream and
 * Upgrade go through the Recording wrapper, which reads the body whole first; HandleStreaming
 * leaves the body to its handler. Adding a route builds a new router from the full route list and
 * swaps it in under the mutex, so routes can change while requests are being served. Server itself
 * just owns the listener and a State that it shares with the listener's handler.
 */
#include "testing/engineserver/server.h"

#include <cstdio>
#include <cstdlib>

#include "base/check.h"
#include "base/http/router.h"
#include "testing/httptest/testserver.h"

namespace testing::engineserver {

struct Server::State {
  struct Route {
    std::string method;
    std::string path;
    base::http::HandlerPtr handler;
  };

  // Reads the body whole and records the request before h sees it.
  base::http::HandlerPtr Recording(base::http::HandlerPtr h) {
    // A plain this is enough: the handler runs beneath ServeHTTP, whose caller holds the State by
    // shared_ptr. A shared_ptr here would form a cycle from State through its routes back to
    // State.
    return base::http::MakeHandler([this, h](base::http::ResponseWriter& w, base::http::Request& r) {
      ReadAndRecord(r);
      h->ServeHTTP(w, r);
    });
  }
  // Records the request without its body, which h reads as it streams in.
  base::http::HandlerPtr Streaming(base::http::HandlerPtr h) {
    return base::http::MakeHandler([this, h](base::http::ResponseWriter& w, base::http::Request& r) {
      recorder.Add(Record(r, ""));
      h->ServeHTTP(w, r);
    });
  }
  void ReadAndRecord(base::http::Request& r) {
    std::string body;
    if (r.body) {
      auto all = base::ReadAll(*r.body);
      if (all) body = std::move(*all);
    }
    // A missing or unreadable body becomes an empty one, so handlers may dereference r.body. It is
    // built before body is moved into the record; the other way round it would come from a
    // moved-from string.
    r.body = base::http::StringBody(body);
    recorder.Add(Record(r, std::move(body)));
  }

  std::mutex mu;
  std::vector<Route> routes;
  std::shared_ptr<base::http::Router> router;
  Recorder recorder;

  // Routes are few and change rarely; the router is rebuilt on each change,
  // newest route first, and requests use the one current when they came.
  void AddRoute(std::string method, std::string path, base::http::HandlerPtr h) {
    std::lock_guard<std::mutex> lk(mu);
    routes.push_back(Route{std::move(method), std::move(path), std::move(h)});
    auto r = std::make_shared<base::http::Router>();
    r->SetSkipClean(true);
    // Unmatched requests are recorded too, so a test can see what the client asked for in vain.
    r->SetNotFoundHandler(base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& req) {
      ReadAndRecord(req);
      WriteAnswer(w, ErrorJSON(404, "page not found"));
    }));
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      // Each path is entered twice: for "/info", the first template takes "/v1.44/info" and the
      // second "/info" itself.
      for (const std::string& tmpl : {"/{version:v[0-9][0-9.]*}" + it->path, it->path}) {
        auto& route = r->Path(tmpl).Handler(it->handler);
        if (!it->method.empty()) route.Methods({it->method});
        if (route.error()) {
          // A test that scripts a bad template would otherwise see puzzling 404s.
          base::Fatal("engineserver: route {}: {}", it->path, route.error().Message());
        }
      }
    }
    router = std::move(r);
  }

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
    std::shared_ptr<base::http::Router> current;
    {
      // Just the pointer is taken under mu. A streamed answer lasts until the test ends it, and
      // AddRoute would have to wait that long if the lock were kept. The copy also keeps a
      // replaced router alive for requests still in it.
      std::lock_guard<std::mutex> lk(mu);
      current = router;
    }
    // No route has been added yet; the answer equals that of the router's not-found handler.
    if (!current) {
      ReadAndRecord(r);
      WriteAnswer(w, ErrorJSON(404, "page not found"));
      return;
    }
    current->ServeHTTP(w, r);
  }
};

namespace {

// The request as recorded, for routes that hand it to the test: its body
// is the copy ServeHTTP left in r.body.
RecordedRequest Rerecord(base::http::Request& r) {
  // Reads r.body to its end and adds nothing to the recorder, as Recording has done that. It
  // relies on ReadAndRecord having set a body.
  auto body = base::ReadAll(*r.body);
  return Record(r, body ? *body : std::string());
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(bool unix_socket) {
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::make_shared<State>();
  auto handler = base::http::MakeHandler(
      [state = s->state_](base::http::ResponseWriter& w, base::http::Request& r) { state->ServeHTTP(w, r); });
  auto http = unix_socket ? ::testing::httptest::TestServer::StartUnix(handler) : ::testing::httptest::TestServer::StartTCP(handler);
  if (!http) return http.error();
  s->http_ = std::move(*http);
  return s;
}

base::Result<std::unique_ptr<Server>> Server::StartUnix() { return Start(true); }
base::Result<std::unique_ptr<Server>> Server::StartTCP() { return Start(false); }

// Defined here because deleting http_ needs the complete TestServer type. http_ is declared after
// state_ and so is destroyed first.
Server::~Server() = default;

std::string Server::Host() const { return (unix_socket() ? "unix://" : "tcp://") + Address(); }
std::string Server::Address() const { return http_->Address(); }
bool Server::unix_socket() const { return http_->unix_socket(); }

void Server::Handle(std::string method, std::string path, base::http::HandlerFunc h) {
  state_->AddRoute(std::move(method), std::move(path), state_->Recording(base::http::MakeHandler(std::move(h))));
}

void Server::HandleStreaming(std::string method, std::string path, base::http::HandlerFunc h) {
  state_->AddRoute(std::move(method), std::move(path), state_->Streaming(base::http::MakeHandler(std::move(h))));
}

void Server::Reply(std::string method, std::string path, Answer a) {
  Handle(std::move(method), std::move(path),
         [a = std::move(a)](base::http::ResponseWriter& w, base::http::Request&) { WriteAnswer(w, a); });
}

std::shared_ptr<StreamRoute> Server::Stream(std::string method, std::string path, Answer head) {
  auto route = std::make_shared<StreamRoute>(std::move(head));
  // The handler shares route with the caller, so requests are still served if the test drops its
  // pointer.
  Handle(std::move(method), std::move(path),
         [route](base::http::ResponseWriter& w, base::http::Request& r) { route->Serve(w, r, Rerecord(r)); });
  return route;
}

std::shared_ptr<UpgradeRoute> Server::Upgrade(std::string method, std::string path, UpgradeAnswer answer) {
  auto route = std::make_shared<UpgradeRoute>(std::move(answer));
  Handle(std::move(method), std::move(path),
         [route](base::http::ResponseWriter& w, base::http::Request& r) { route->Serve(w, r, Rerecord(r)); });
  return route;
}

std::vector<RecordedRequest> Server::Requests() const { return state_->recorder.All(); }

std::vector<RecordedRequest> Server::RequestsTo(std::string_view route) const {
  std::vector<RecordedRequest> out;
  for (auto& r : state_->recorder.All()) {
    // Compares the path as sent, less its version, not the template: "/containers/xyz/start" finds
    // "/v1.51/containers/xyz/start", while "/containers/{id}/start" does not.
    if (r.route == route) out.push_back(std::move(r));
  }
  return out;
}

void Server::ClearRequests() { state_->recorder.Clear(); }

}  // namespace testing::engineserver
