// Router: sends each request to the first route that matches it, with
// whole-path templates ("/containers/{id}/json", "{name:regex}"), path-
// prefix subrouters, method and query-key conditions, and the variables of
// the matched template available to the handler through Vars().
//
//   Router r;
//   auto& api = r.PathPrefix("/{version:v\\d+\\.\\d+}/").Subrouter();
//   api.HandleFunc("/containers/{id}/json", inspect).Methods({"GET"});
//   r.PathPrefix("/").Handler(next);            // everything else
//   std::string id = Vars(req)["id"];
//
// A request whose path is not in clean form ("//a/./b") is redirected (301)
// to the clean path, query kept. A path that matches with the wrong method
// falls through to later routes; nothing matching at all gives 404.
// Matching takes time linear in the path (RE2 for "{name:re}" variables).
//
// Routes are added by one task before serving; ServeHTTP may then run on
// any number of tasks at once. ServeHTTP writes the matched variables into
// r.ctx: the request must be the serving task's own, as a server's is.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"

namespace base::http {

class Router;

// Built by one task before serving; read by many at once afterwards.
class Route {
 public:
  // The whole (decoded) path must match tmpl. In tmpl, "{name}" matches one
  // non-empty segment and "{name:re}" what re matches; the rest matches
  // literally. Under a subrouter, its prefix and tmpl join with one slash.
  Route& Path(const std::string& tmpl);
  // The path must begin with what tmpl matches.
  Route& PathPrefix(const std::string& tmpl);
  // The method must be one of these (compared exactly, upper case).
  Route& Methods(std::vector<std::string> methods);
  // The raw query must hold key; value is a template for its first value
  // ("{name}" takes any value, the empty one included).
  Route& Queries(const std::string& key, const std::string& value);
  Route& Handler(HandlerPtr h);
  Route& HandlerFunc(base::http::HandlerFunc f);
  // Routes tried under this one's conditions (typically a PathPrefix).
  Router& Subrouter();
  // The first template that failed to compile; such a route never matches.
  const Error& error() const { return err_; }

  struct Template;
  ~Route();

 private:
  friend class Router;
  explicit Route(Router* owner) : owner_(owner) {}
  Route& SetPath(const std::string& tmpl, bool prefix);
  enum class Match { kNo, kMethodMismatch, kYes };
  Match Matches(const Request& r, const std::string& path, std::map<std::string, std::string>* vars,
                HandlerPtr* h) const;

  Router* owner_;
  std::shared_ptr<const Template> path_;
  std::string tmpl_;  // the whole path template, prefix included
  std::vector<std::string> methods_;
  struct Query {
    std::string key;
    std::shared_ptr<const Template> value;
  };
  std::vector<Query> queries_;
  HandlerPtr handler_;
  std::unique_ptr<Router> sub_;
  Error err_;
};

// Built by one task before serving; ServeHTTP then runs on many tasks at once.
class Router : public base::http::Handler {
 public:
  Router();
  ~Router() override;

  Route& NewRoute();
  Route& Handle(const std::string& path, HandlerPtr h) { return NewRoute().Path(path).Handler(std::move(h)); }
  Route& HandleFunc(const std::string& path, base::http::HandlerFunc f) {
    return NewRoute().Path(path).HandlerFunc(std::move(f));
  }
  Route& Path(const std::string& tmpl) { return NewRoute().Path(tmpl); }
  Route& PathPrefix(const std::string& tmpl) { return NewRoute().PathPrefix(tmpl); }
  Route& Methods(std::vector<std::string> m) { return NewRoute().Methods(std::move(m)); }

  // Answers requests that match no route (default NotFound).
  void SetNotFoundHandler(HandlerPtr h) { not_found_ = std::move(h); }
  // Leaves unclean paths alone instead of redirecting them.
  void SetSkipClean(bool skip) { skip_clean_ = skip; }

  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  friend class Route;
  bool Match(const Request& r, const std::string& path, std::map<std::string, std::string>* vars,
             HandlerPtr* h) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::string prefix_;  // the template of the route owning this subrouter
  HandlerPtr not_found_;
  bool skip_clean_ = false;
};

// The variables of the template that matched r ({} outside a router).
std::map<std::string, std::string> Vars(const Request& r);

}  // namespace base::http
