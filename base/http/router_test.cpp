/*
 * Runs the router in memory: each request is built from a method and a target, served into a
 * recorder, and judged by status, body and Location header. Handlers made by Tag answer with their
 * name and variables, so the body alone shows which route won and what it captured. The main table
 * uses routes that end in a catch-all, where a failed match reads "next"; the other tests drop the
 * catch-all or try malformed templates.
 */
#include "base/http/router.h"

#include <gtest/gtest.h>

#include "testing/httptest/recorder.h"

namespace base::http {
namespace {

using ::testing::httptest::ResponseRecorder;

// A handler that answers with its name and the variables it saw.
HandlerFunc Tag(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : Vars(r)) body += " " + k + "=" + v;
    w.Write(body).error().Ignore();
  };
}

struct Result_ {
  int status;
  std::string body;
  std::string location;
};

Result_ Serve(Router& router, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  auto u = ParseRequestTarget(target);
  EXPECT_TRUE(u.ok()) << target;
  req.url = *u;
  req.body = EmptyBody();
  ResponseRecorder rec;
  router.ServeHTTP(rec, req);
  return {rec.status(), rec.body(), rec.sent_header().Get("Location")};
}

// The routes an engine API middleware builds: its own route at the root and
// under the version prefix, then a catch-all for everything else.
void BuildEngineRoutes(Router& r) {
  r.HandleFunc("/containers/create", Tag("create")).Methods({"POST"});
  // Held by reference, so the routes below land in the subrouter itself. "/v1.44/" yields
  // api=v1.44; "/v1/" lacks the dot and minor number and "/1.44/" lacks the v, so both end at the
  // catch-all.
  auto& api = r.PathPrefix("/{api:v\\d+\\.\\d+}/").Subrouter();
  api.HandleFunc("/containers/create", Tag("create")).Methods({"POST"});
  api.HandleFunc("/containers/{id}/json", Tag("inspect")).Methods({"GET"});
  r.HandleFunc("/containers/{id}/json", Tag("inspect")).Methods({"GET"});
  // The key must be present but its value may be empty: "?fromImage" and "?fromImage=" both match,
  // "?tag=latest" does not.
  r.HandleFunc("/images/create", Tag("pull")).Methods({"POST"}).Queries("fromImage", "{fromImage}");
  // The group inside the second pattern must not be taken for a variable of its own:
  // "/num/42/abab" has to give rest=abab, not the "b" that the inner group matched last.
  r.HandleFunc("/num/{n:[0-9]+}/{rest:(a|b)+}", Tag("num"));
  // Matches every path, so it is registered after the specific routes that must win over it.
  r.PathPrefix("/").HandlerFunc(Tag("next"));
}

TEST(Router, MatchesAsTheMiddlewareChainExpects) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string location;
  };
  // The 301 rows expect the cleaned path in Location, with the query and a trailing slash kept,
  // even though the catch-all would accept the raw path too.
  const std::vector<Case> cases = {
      {"POST", "/containers/create", 200, "create", ""},
      {"POST", "/v1.44/containers/create", 200, "create api=v1.44", ""},
      {"GET", "/containers/create", 200, "next", ""},       // method falls through
      {"post", "/containers/create", 200, "next", ""},      // methods compare exactly
      {"POST", "/containers/create/", 200, "next", ""},     // trailing slash matters
      {"POST", "/v1/containers/create", 200, "next", ""},   // prefix regex must match
      {"POST", "/1.44/containers/create", 200, "next", ""},
      {"GET", "/containers/abc/json", 200, "inspect id=abc", ""},
      {"GET", "/v1.51/containers/abc/json", 200, "inspect api=v1.51 id=abc", ""},
      {"GET", "/containers/a%20b/json", 200, "inspect id=a b", ""},  // decoded path
      {"GET", "/containers/a/b/json", 200, "next", ""},              // one segment only
      {"POST", "/images/create?fromImage=busybox&tag=1", 200, "pull fromImage=busybox", ""},
      {"POST", "/images/create?fromImage", 200, "pull fromImage=", ""},
      {"POST", "/images/create?fromImage=", 200, "pull fromImage=", ""},
      {"POST", "/images/create?tag=latest", 200, "next", ""},
      {"GET", "/num/42/abab", 200, "num n=42 rest=abab", ""},  // groups inside a regex
      {"GET", "/num/4x/ab", 200, "next", ""},
      {"GET", "//containers/json?all=1", 301, "", "/containers/json?all=1"},
      {"GET", "/a/./b/../c", 301, "", "/a/c"},
      {"GET", "/a//b/", 301, "", "/a/b/"},
      {"GET", "/../x", 301, "", "/x"},
      {"GET", "/a/b/", 200, "next", ""},
  };
  Router r;
  BuildEngineRoutes(r);
  for (const auto& c : cases) {
    auto got = Serve(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
  }
}

TEST(Router, AnswersNotFoundWithoutCatchAllNeverMethodNotAllowed) {
  Router r;
  r.HandleFunc("/only", Tag("only")).Methods({"POST"});
  // GET asks for the known path with the wrong method, POST for an unknown path with the right
  // one; both must look the same to the client.
  for (const std::string method : {"GET", "POST"}) {
    auto got = Serve(r, method, method == "GET" ? "/only" : "/other");
    EXPECT_EQ(got.status, 404) << method;
    EXPECT_EQ(got.body, "404 page not found\n") << method;
  }
}

TEST(Router, RefusesBadTemplates) {
  Router r;
  EXPECT_TRUE(r.Path("no-slash").error());
  EXPECT_TRUE(r.Path("/{unclosed").error());
  EXPECT_TRUE(r.Path("/{bad:(}").error());
  // The quantifier's braces sit inside the variable's own, so the template's end cannot be the
  // first closing brace.
  EXPECT_FALSE(r.Path("/{ok:[0-9]{2}}").error());
}

}  // namespace
}  // namespace base::http
