/*
 * Drives the route middlewares, the round tripper adapter and the response helpers with requests
 * built in memory, and checks what a client would receive. Route cases call ServeHTTP on a
 * recorder, through Serve with a fixed next handler or ThroughRoute with a given one. Round
 * tripper cases call RoundTrip and read or close the answer's body themselves. Where the order
 * between tasks matters, channels closed as signals fix it. Two cases lower the task limit and put
 * it back before they check anything, because a failed ASSERT leaves the test at once and the
 * limit would stay for later ones.
 */
#include "agent/pkg/velkor/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/pkg/velkor/encode_resp.h"
#include "testing/httptest/recorder.h"
#include "base/json/codec.h"
#include "base/http/router.h"
#include "base/task.h"

namespace agent::velkor {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// What one request left behind, copied out of the recorder. ThroughRoute fills status, body and
// header by position, so these three must stay first and in this order.
struct Served {
  int status = 0;
  std::string body;
  base::http::Header header;
  bool reached_handler = false;
  bool reached_next = false;
};

// Serves method and target through mw in front of a next handler that
// answers 299.
Served Serve(const Middleware& mw, const std::string& method, const std::string& target) {
  // The next handler keeps its own reference, so its write stays valid whichever task it runs on.
  auto served = std::make_shared<Served>();
  auto next = base::http::MakeHandler([served](ResponseWriter& w, Request&) {
    served->reached_next = true;
    // Nothing else in these cases answers 299, so this status in the result shows that the next
    // handler was reached.
    w.WriteHeader(299);
  });
  auto h = mw(next);
  Request r;
  r.method = method;
  r.url = *base::http::ParseRequestTarget(target);
  r.body = base::http::EmptyBody();
  ::testing::httptest::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  served->status = rec.status();
  served->body = rec.body();
  served->header = rec.sent_header();
  return *served;
}

// The version prefix needs a "v", a major and a minor number: "/v1/" has no minor and "/1.44/" no
// "v", so both count as other paths. A trailing slash makes another path too, and is not
// redirected.
TEST(APIMiddlewareTest, MatchesTheRouteAtTheRootAndUnderAVersionOnly) {
  std::atomic<int> handled{0};
  auto mw = NewAPIMiddleware(Route("POST", "/containers/create"),
                             [&](const RequestPtr& req, const RoundTripperPtr& next) {
                               ++handled;
                               return next->RoundTrip(req);
                             });
  struct Case {
    std::string method, target;
    bool handled;
  } cases[] = {
      {"POST", "/containers/create", true},       {"POST", "/v1.44/containers/create", true},
      {"GET", "/containers/create", false},       {"POST", "/containers/create/", false},
      {"POST", "/v1/containers/create", false},   {"POST", "/1.44/containers/create", false},
  };
  for (const auto& c : cases) {
    // The counter runs on over all cases, so only the difference tells whether this request
    // reached the route's handler.
    int before = handled;
    auto s = Serve(mw, c.method, c.target);
    EXPECT_EQ(handled - before, c.handled ? 1 : 0) << c.method << " " << c.target;
    EXPECT_EQ(s.status, 299) << c.target;  // the next handler answered either way
  }
}

// The redirect comes before route matching: the route is GET "/x", yet other methods and unrelated
// paths get 301 as well. The query string is kept. "/a//" keeps one trailing slash, while "/x/."
// becomes "/x" without one.
TEST(APIMiddlewareTest, UncleanPathsAreRedirected) {
  auto mw = NewAPIMiddleware(Route("GET", "/x"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    return next->RoundTrip(req);
  });
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "//containers/json?all=1", "/containers/json?all=1"},
      {"POST", "/containers/./json", "/containers/json"},
      {"GET", "/v1.44/containers/../info", "/v1.44/info"},
      {"GET", "/y/../x", "/x"},
      {"DELETE", "/x/.", "/x"},
      {"GET", "/x/..", "/"},
      {"GET", "/a//", "/a/"},
      {"POST", "/a/../", "/"},
  };
  for (const auto& c : cases) {
    auto s = Serve(mw, c.method, c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.header.Get("Location"), c.location) << c.target;
  }
}

// Only a segment that is exactly "." or ".." makes a path unclean. Dots inside a longer name, as
// in "/..x" or "/a/...", and a single trailing slash must not cause a redirect.
TEST(APIMiddlewareTest, PathsThatOnlyLookUncleanPassOn) {
  auto mw = NewAPIMiddleware(Route("GET", "/x"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    return next->RoundTrip(req);
  });
  for (const char* target : {"/", "/a/", "/..x", "/.x/y", "/a/...", "/a./b", "/a/b.", "/_ping"}) {
    auto s = Serve(mw, "GET", target);
    EXPECT_EQ(s.status, 299) << target;
  }
}

TEST(APIMiddlewareTest, QueryKeyMustBePresentWithAnyValue) {
  std::atomic<int> handled{0};
  auto mw = NewAPIMiddleware(Route("POST", "/images/create", "fromImage", "{fromImage}"),
                             [&](const RequestPtr& req, const RoundTripperPtr& next) {
                               ++handled;
                               return next->RoundTrip(req);
                             });
  (void)Serve(mw, "POST", "/images/create?fromImage=");
  (void)Serve(mw, "POST", "/v1.44/images/create?fromImage=alpine&tag=3");
  (void)Serve(mw, "POST", "/images/create?fromSrc=-");
  // The first two requests count: one has the key with an empty value, the other has it under the
  // version prefix beside a further parameter. The third has only "fromSrc" and passes on.
  EXPECT_EQ(handled, 2);
}

// The rest of the chain behaves as given; the route middleware passes its
// answer on.
Served ThroughRoute(base::http::HandlerFunc rest) {
  auto mw = NewAPIMiddleware(Route("GET", "/x"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    return next->RoundTrip(req);
  });
  auto h = mw(base::http::MakeHandler(std::move(rest)));
  Request r;
  // The method stays at the Request's default, which has to count as GET for the route to match;
  // otherwise the given handler would be served directly and the 500 cases below would not arise.
  r.url = *base::http::ParseRequestTarget("/x");
  r.body = base::http::EmptyBody();
  ::testing::httptest::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  return Served{rec.status(), rec.body(), rec.sent_header()};
}

// Covers a status set implicitly by the first Write (200), a handler that returns without any
// answer, one that throws before its header, and one whose header, status and two writes all
// arrive.
TEST(APIMiddlewareTest, OutcomesOfTheRestOfTheChain) {
  {
    auto s = ThroughRoute([](ResponseWriter& w, Request&) { w.Write("body"); });
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "body");
  }
  {
    auto s = ThroughRoute([](ResponseWriter&, Request&) {});
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body, R"({"message":"request failed"})");
    EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
  }
  {
    auto s = ThroughRoute([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(s.status, 500);
    // A search allowed to match only at position 0 is a prefix test: what may follow "boom" in the
    // message is left open.
    EXPECT_EQ(s.body.rfind(R"({"message":"handler panicked: boom)", 0), 0u) << s.body;
  }
  {
    auto s = ThroughRoute([](ResponseWriter& w, Request&) {
      w.Header().Set("X-A", "1");
      w.WriteHeader(202);
      w.Write("a");
      w.Write("b");
    });
    EXPECT_EQ(s.status, 202);
    EXPECT_EQ(s.header.Get("X-A"), "1");
    EXPECT_EQ(s.body, "ab");
  }
}

// Once "part" is written the status is out, so the failure can no longer become a 500. ServeHTTP
// throws AbortHandler instead, which keeps the client from taking the cut-off body for a complete
// one.
TEST(APIMiddlewareTest, AFailureAfterTheHeaderCutsTheAnswerOff) {
  auto mw = NewAPIMiddleware(Route("GET", "/x"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    return next->RoundTrip(req);
  });
  auto h = mw(base::http::MakeHandler([](ResponseWriter& w, Request&) {
    w.Write("part");
    throw std::runtime_error("boom");
  }));
  Request r;
  r.url = *base::http::ParseRequestTarget("/x");
  r.body = base::http::EmptyBody();
  ::testing::httptest::ResponseRecorder rec;
  EXPECT_THROW(h->ServeHTTP(rec, r), base::http::AbortHandler);
  EXPECT_EQ(rec.body(), "part");
}

TEST(RoundTripperTest, AClientGoneBeforeTheHeaderGets504AndTheHandlerRunsToItsEnd) {
  // Each channel carries no value; closing it wakes the receiver. The order is: handler started,
  // context cancelled, 504 returned, handler released, handler ended.
  auto started = base::MakeChan<base::Unit>();
  auto release = base::MakeChan<base::Unit>();
  auto ended = base::MakeChan<base::Unit>();
  // The handler holds its own handles: it may still be closing ended when
  // the test is over.
  auto rt = ToRoundTripper(base::http::MakeHandler([started, release, ended](ResponseWriter& w, Request& r) {
    started.Close().Ignore();
    (void)release.Recv();
    ended.Close().Ignore();
  }));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto req = std::make_shared<Request>();
  req->url = *base::http::ParseRequestTarget("/x");
  req->ctx = ctx;
  // The client goes while the handler runs (not before the round trip,
  // which would answer without running it).
  auto canceller = base::Go([started, cancel = cancel] {
    (void)started.Recv();
    cancel();
  });
  auto resp = rt->RoundTrip(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 504);
  EXPECT_TRUE((*resp)->header.empty());
  // Released only after the checks above, so the 504 was given while the handler was still
  // blocked. Waiting for ended then shows that cancelling did not stop the handler.
  release.Close().Ignore();
  (void)ended.Recv();
  (*resp)->body->Close().Ignore();
  canceller.Wait();
}

TEST(RoundTripperTest, AClientGoneBeforeTheRoundTripGets504WithoutTheHandler) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto rt = ToRoundTripper(base::http::MakeHandler([ran](ResponseWriter& w, Request&) {
    *ran = true;
    w.WriteHeader(200);
  }));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before RoundTrip is called, so the 504 has to come without any run of the handler.
  cancel();
  auto req = std::make_shared<Request>();
  req->url = *base::http::ParseRequestTarget("/x");
  req->ctx = ctx;
  auto resp = rt->RoundTrip(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 504);
  (*resp)->body->Close().Ignore();
  EXPECT_FALSE(ran->load());
}

TEST(RoundTripperTest, TheHandlerChangesARequestOfItsOwn) {
  // A router behind the round tripper writes its variables into the
  // request's context while the caller still waits on that context.
  auto router = std::make_shared<base::http::Router>();
  // The X-Id answer shows that the router did set its variables on the request it was given, so
  // the empty Vars of the caller's request below mean a separate copy and not a route that failed
  // to match.
  router->HandleFunc("/containers/{id}/json", [](ResponseWriter& w, Request& r) {
    r.header.Set("X-Changed", "1");
    w.Header().Set("X-Id", base::http::Vars(r)["id"]);
    w.WriteHeader(200);
  });
  auto rt = ToRoundTripper(router);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto req = std::make_shared<Request>();
  req->url = *base::http::ParseRequestTarget("/containers/abc/json");
  req->body = base::http::EmptyBody();
  req->ctx = ctx;
  auto resp = rt->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->header.Get("X-Id"), "abc");
  (*resp)->body->Close().Ignore();
  EXPECT_FALSE(req->header.Has("X-Changed"));
  EXPECT_TRUE(base::http::Vars(*req).empty()) << "the caller's context was replaced";
  // Cancelled last, so the context was live during the whole round trip.
  cancel();
}

TEST(RoundTripperTest, AHandlerTaskThatCannotStartFailsOnlyThatRequest) {
  auto rt = ToRoundTripper(base::http::MakeHandler([](ResponseWriter& w, Request&) { w.WriteHeader(204); }));
  auto ask = [&]() -> base::Result<int> {
    auto req = std::make_shared<Request>();
    req->url = *base::http::ParseRequestTarget("/x");
    auto resp = rt->RoundTrip(req);
    if (!resp) return resp.error();
    (*resp)->body->Close().Ignore();
    return (*resp)->status;
  };
  // One task runs (the holder) and no second may start.
  auto release = base::MakeChan<base::Unit>();
  // Started before the limit is lowered, since it must itself be allowed to start; it then holds
  // the only place until release is closed.
  auto holder = base::Go([release] { (void)release.Recv(); });
  size_t old = base::SetTaskLimit(1);
  auto refused = ask();
  base::SetTaskLimit(old);
  release.Close().Ignore();
  holder.Wait();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::IsKind(refused.error(), base::kTaskStart)) << refused.error().Message();
  // The same round tripper serves again once tasks may start, so the refused request left nothing
  // broken behind.
  auto served = ask();
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(*served, 204);
}

TEST(RoundTripperTest, ClientRequestsReachTheHandlerInServerForm) {
  std::string seen;
  auto rt = ToRoundTripper(base::http::MakeHandler([&](ResponseWriter& w, Request& r) {
    // Written before the status is set. RoundTrip returns only after that, so the test reads the
    // finished text although the handler has a task of its own.
    seen = r.url.String() + " host=" + r.host + " body=" + (r.body ? "yes" : "no");
    w.WriteHeader(204);
  }));
  auto req = base::http::NewRequest(base::Background(), "GET", "http://velkor.chain/v1.44/containers/json?all=1");
  ASSERT_TRUE(req.ok());
  auto resp = rt->RoundTrip(*req);
  ASSERT_TRUE(resp.ok());
  (*resp)->body->Close().Ignore();
  // Scheme and host have left the URL, the host is in r.host, and a request made without a body
  // reaches the handler with a non-null one.
  EXPECT_EQ(seen, "/v1.44/containers/json?all=1 host=velkor.chain body=yes");
}

// Route middlewares in front of a handler that answers as a response run
// the whole chain on the caller's task: no task starts even when none may.
// What serving alone can answer (a redirect) and handlers that only serve
// still take the task path.
TEST(RoundTripperTest, AChainOfRoundTripHandlersAnswersOnTheCallersTask) {
  auto caller = std::this_thread::get_id();
  auto answered_on = std::make_shared<std::thread::id>();
  // The two functions give different statuses, so the result tells which was used: 298 from
  // serving, 200 from answering.
  auto last = MakeRoundTripHandler(
      [](ResponseWriter& w, Request&) { w.WriteHeader(298); },
      [answered_on](const RequestPtr&) -> std::optional<base::Result<ResponsePtr>> {
        *answered_on = std::this_thread::get_id();
        auto resp = std::make_shared<base::http::Response>();
        resp->status = 200;
        resp->body = base::http::StringBody("engine");
        // The length of "engine"; it has to match the body.
        resp->content_length = 6;
        return resp;
      });
  auto edit = NewAPIMiddleware(Route("GET", "/containers/{id}/json"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    // The route's variables are in the context of the request its handler gets, on this path as on
    // the serving one.
    std::string id = base::http::Vars(*req)["id"];
    auto resp = next->RoundTrip(req);
    if (!resp) return resp;
    (*resp)->header.Set("X-Edited", id);
    return resp;
  });
  // Never matches the GET requests below; if it ran by mistake, its error would show as a 500. It
  // stands on both sides of edit, so passing on is tried before and after the matching route.
  auto other = NewAPIMiddleware(Route("POST", "/info"), [](const RequestPtr&, const RoundTripperPtr&) -> base::Result<ResponsePtr> {
    return base::New("not this route");
  });
  auto rt = ToRoundTripper(NewMiddlewareChain({other, edit, other})(last));
  auto ask = [&](const std::string& target) -> base::Result<ResponsePtr> {
    auto req = std::make_shared<Request>();
    req->method = "GET";
    req->url = *base::http::ParseRequestTarget(target);
    return rt->RoundTrip(req);
  };

  // With a limit of 0 no task can start, so a successful answer proves that the whole chain ran
  // without one.
  size_t old = base::SetTaskLimit(0);
  auto got = ask("/v1.44/containers/abc/json");
  base::SetTaskLimit(old);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->status, 200);
  EXPECT_EQ((*got)->header.Get("X-Edited"), "abc");
  EXPECT_EQ(*answered_on, caller);
  EXPECT_EQ(*base::ReadAll(*(*got)->body), "engine");

  // The double slash needs a redirect, which only serving gives. The limit is already restored, so
  // the task this takes can start.
  auto redirected = ask("/v1.44//containers/abc/json");
  ASSERT_TRUE(redirected.ok()) << redirected.error().Message();
  EXPECT_EQ((*redirected)->status, 301);
  (*redirected)->body->Close().Ignore();

  // A plain handler cannot answer directly, so it runs on a task, and edit still sees and changes
  // its response.
  auto served = ToRoundTripper(edit(base::http::MakeHandler([](ResponseWriter& w, Request&) { w.WriteHeader(297); })));
  auto req = std::make_shared<Request>();
  req->url = *base::http::ParseRequestTarget("/containers/abc/json");
  auto via_task = served->RoundTrip(req);
  ASSERT_TRUE(via_task.ok()) << via_task.error().Message();
  EXPECT_EQ((*via_task)->status, 297);
  EXPECT_EQ((*via_task)->header.Get("X-Edited"), "abc");
  (*via_task)->body->Close().Ignore();
}

// An escape from the rest of the chain on the caller's task fails only that
// round trip, as it does on a handler's task: the route answers 500.
TEST(RoundTripperTest, AnEscapeOnTheCallersTaskFailsThatRoundTrip) {
  auto last = MakeRoundTripHandler([](ResponseWriter& w, Request&) { w.WriteHeader(298); },
                                   [](const RequestPtr&) -> std::optional<base::Result<ResponsePtr>> {
                                     throw std::runtime_error("broken engine answer");
                                   });
  auto rt = ToRoundTripper(NewAPIMiddleware(Route("GET", "/info"), [](const RequestPtr& req, const RoundTripperPtr& next) {
    return next->RoundTrip(req);
  })(last));
  auto req = std::make_shared<Request>();
  req->method = "GET";
  req->url = *base::http::ParseRequestTarget("/info");
  auto got = rt->RoundTrip(req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The round trip itself succeeds: the exception becomes an error inside the chain, the route's
  // handler returns that error, and the middleware turns it into the 500 answer.
  EXPECT_EQ((*got)->status, 500);
  EXPECT_EQ(*base::ReadAll(*(*got)->body), "{\"message\":\"handler panicked: broken engine answer\"}");
}

TEST(MiddlewareChainTest, FirstIsOutermostAndNoneGivesTheNextHandler) {
  auto next = base::http::MakeHandler([](ResponseWriter& w, Request&) { w.Write("next"); });
  // Compares handler pointers: an empty chain must return next itself, not a wrapper around it.
  EXPECT_EQ(NewMiddlewareChain({})(next), next);
  auto tag = [](std::string t) -> Middleware {
    return [t](HandlerPtr n) {
      return base::http::MakeHandler([t, n](ResponseWriter& w, Request& r) {
        // Writes its letter before calling the next handler, so the order of the letters is the
        // order of nesting: "a" outside, then "b", then "next".
        w.Write(t);
        n->ServeHTTP(w, r);
      });
    };
  };
  auto h = NewMiddlewareChain({tag("a"), tag("b")})(next);
  Request r;
  ::testing::httptest::ResponseRecorder rec;
  h->ServeHTTP(rec, r);
  EXPECT_EQ(rec.body(), "abnext");
}

TEST(ErrorResponseTest, MessagesAreEscapedAndSized) {
  // A null request is accepted.
  auto resp = VelkorErrorResponse(nullptr, 400, "bad \"x\" <y>");
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->status_text, "Bad Request");
  auto body = base::ReadAll(*resp->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"message":"bad \"x\" \u003cy\u003e"})");
  // The length counts the escaped bytes: the 11 characters of the message become 23, and with the
  // 14 around them the body has 37.
  EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(body->size()));
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(body->size()));
}

TEST(ErrorResponseTest, EncodeRespReplacesTheBodyAndItsLength) {
  auto resp = std::make_shared<base::http::Response>();
  resp->status = 200;
  // A stale length that must be replaced, while the unrelated X-Keep has to survive.
  resp->header.Set("Content-Length", "999");
  resp->header.Set("X-Keep", "1");
  resp->body = base::http::StringBody("old");
  std::map<std::string, std::string> v{{"a", "<&>"}};
  auto out = encodeResp(resp, v);
  ASSERT_TRUE(out.ok());
  auto body = base::ReadAll(*(*out)->body);
  EXPECT_EQ(*body, "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ((*out)->header.Get("Content-Length"), std::to_string(body->size()));
  EXPECT_EQ((*out)->header.Get("X-Keep"), "1");
}

TEST(InternalClientTest, BadHostsFailAndOptionsFollowTheDefaults) {
  EXPECT_FALSE(NewInternalClient("no-scheme").ok());
  // The given option is applied after the defaults, so the time-out becomes 0 while the API
  // version, which no option touches, stays at 1.44.
  auto c = NewInternalClient("unix:///var/run/velkor.sock", {engine::client::WithTimeout(base::Duration(0))});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->ClientVersion(), "1.44");
  EXPECT_EQ((*c)->HTTPClient().timeout, base::Duration(0));
}

}  // namespace
}  // namespace agent::velkor
