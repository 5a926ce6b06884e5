/*
 * Sends requests from built clients to loopback servers and local files, and checks the headers
 * that arrive, the errors that come back and how often the token source was asked. Recorder stores
 * a request before answering it, so once Fetch has returned an answer the request can be looked up
 * with Seen or Last. Fetch folds status and body into one string, which lets a test compare a
 * whole answer at once. The GetJSON test runs a server of its own that can write without end, to
 * show that reading stops at the limit.
 */
#include "agent/pkg/transport/transport.h"
#include "agent/pkg/transport/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/pkg/reporting/process_id.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/version/version.h"
#include "base/http/handler.h"
#include "testing/httptest/testserver.h"

namespace agent::transport {
namespace {

using namespace std::chrono_literals;

// A loopback server that keeps the head of every request and answers by
// path: /redirect?to=URL redirects there, /hang never answers, anything
// else is 200 "ok".
class Recorder {
 public:
  Recorder() {
    auto s = ::testing::httptest::TestServer::StartTCP(
        base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& r) {
          {
            // Handlers run on the server's tasks while the test reads seen_, so both sides take
            // mu_. The lock is dropped before the answer is written; a /hang request would
            // otherwise block Seen for as long as it waits.
            std::lock_guard<std::mutex> lk(mu_);
            seen_.push_back(r);
          }
          if (r.url.path == "/redirect") {
            w.Header().Set("Location", r.url.Query().Get("to"));
            w.WriteHeader(302);
            return;
          }
          // Waits for the request's own context to end, so it is the client's time-out that
          // finishes the exchange and not an answer.
          if (r.url.path == "/hang") {
            (void)r.ctx.Done().Recv();
            return;
          }
          (void)w.Write("ok");
        }));
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  std::string URL() const { return server_->URL(); }
  // Returns a copy made under the lock, so callers can walk it while later requests are still
  // being recorded.
  std::vector<base::http::Request> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  base::http::Header Last() {
    auto s = Seen();
    EXPECT_FALSE(s.empty());
    // EXPECT_FALSE does not stop the function, so the empty case is handled here too: back() on an
    // empty vector would be undefined.
    return s.empty() ? base::http::Header() : s.back().header;
  }

 private:
  std::mutex mu_;
  std::vector<base::http::Request> seen_;
  // Last: it goes first, waiting for handlers that still record.
  std::unique_ptr<::testing::httptest::TestServer> server_;
};

// A token source that always succeeds with the same token and counts how often it is asked. The
// count is atomic because a client may ask from any task.
class CountingSource : public oauth2::TokenSource {
 public:
  explicit CountingSource(std::string type = "", std::string access = "at-1")
      : type_(std::move(type)), access_(std::move(access)) {}
  base::Result<oauth2::Token> Token(const base::Context&) override {
    ++calls;
    oauth2::Token t;
    t.AccessToken = access_;
    t.TokenType = type_;
    return t;
  }
  std::atomic<int> calls{0};

 private:
  std::string type_, access_;
};

// Header's own comparison is not usable (its fields have none), so compare
// key by key.
std::vector<std::pair<std::string, std::vector<std::string>>> Fields(const base::http::Header& h) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& f : h.fields()) out.emplace_back(f.key, f.values);
  return out;
}

// Gives "<status> <body>", such as "200 ok". A 302 or 404 is therefore a success here; an error
// means the exchange or the reading of the body failed.
base::Result<std::string> Fetch(const base::http::Client& c, const std::string& url) {
  auto resp = c.Get(base::Background(), url);
  if (!resp) return resp.error();
  // The result is kept and looked at only after Close, so the body is closed on the failing path
  // as well.
  auto body = base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  if (!body) return body.error();
  return std::to_string((*resp)->status) + " " + *body;
}

TEST(CloudClientTest, NoOptionsSendsOnlyTheUserAgent) {
  Recorder srv;
  // No arguments picks the vector overload with its empty default, as the variadic one needs at
  // least one option.
  base::http::Client c = New();
  EXPECT_EQ(c.timeout, 30s);
  ASSERT_TRUE(Fetch(c, srv.URL() + "/x").ok());
  base::http::Header h = srv.Last();
  // Comparing the whole list of values also rules out a second User-Agent beside the agent's own.
  EXPECT_EQ(h.Values("User-Agent"), (std::vector<std::string>{version::UserAgent()}));
  for (const char* k : {"Authorization", kInstallationIDHeader, kProcessIDHeader, kSessionIDHeader,
                        kAccountContextHeader})
    EXPECT_FALSE(h.Has(k)) << k;
}

// Each case lists the headers it looks up and the exact values wanted, in order; an empty list
// means the header must be absent. The ids of 128 and 129 bytes sit on either side of
// kMaxInstallationIDLength. Repeating an option adds a value and does not replace the first, hence
// "a" and "b" together.
TEST(CloudClientTest, IdentityHeadersArePresentExactlyWhenTheyHaveValues) {
  struct Case {
    std::string name;
    std::vector<Option> opts;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // absent: empty list
  } cases[] = {
      {"installation id", {WithInstallationID("iid-1")}, {{"X-Qxc-Client-Installation-Id", {"iid-1"}}}},
      {"empty installation id", {WithInstallationID("")}, {{kInstallationIDHeader, {}}}},
      {"installation id with a line end", {WithInstallationID("iid_1\n")}, {{kInstallationIDHeader, {}}}},
      {"installation id with a control byte", {WithInstallationID("iid\x01x")}, {{kInstallationIDHeader, {}}}},
      {"installation id of 128 bytes", {WithInstallationID(std::string(128, 'i'))},
       {{kInstallationIDHeader, {std::string(128, 'i')}}}},
      {"installation id of 129 bytes", {WithInstallationID(std::string(129, 'i'))}, {{kInstallationIDHeader, {}}}},
      {"process id", {WithProcessID(reporting::ProcessID())}, {{kProcessIDHeader, {reporting::ProcessID()}}}},
      {"empty process id", {WithProcessID("")}, {{kProcessIDHeader, {}}}},
      {"session id", {WithSessionID([] { return std::string("sess-1"); })}, {{kSessionIDHeader, {"sess-1"}}}},
      {"empty session id", {WithSessionID([] { return std::string(); })}, {{kSessionIDHeader, {}}}},
      {"account context", {WithAccountContext(kAccountContextHeader, "org-1")}, {{kAccountContextHeader, {"org-1"}}}},
      {"empty account context", {WithAccountContext(kAccountContextHeader, "")}, {{kAccountContextHeader, {}}}},
      {"nameless header", {WithAccountContext("", "org-1")}, {{kAccountContextHeader, {}}}},
      {"repeated option", {WithInstallationID("a"), WithInstallationID("b")}, {{kInstallationIDHeader, {"a", "b"}}}},
      {"all four",
       {WithAccountContext(kAccountContextHeader, "org-2"), WithInstallationID("iid"),
        WithSessionID([] { return std::string("s"); }), WithProcessID("pid")},
       {{kAccountContextHeader, {"org-2"}},
        {kInstallationIDHeader, {"iid"}},
        {kSessionIDHeader, {"s"}},
        {kProcessIDHeader, {"pid"}}}},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so Last cannot return a request of an earlier one.
    Recorder srv;
    ASSERT_TRUE(Fetch(New(c.opts), srv.URL() + "/x").ok()) << c.name;
    base::http::Header h = srv.Last();
    for (const auto& [k, v] : c.want) EXPECT_EQ(h.Values(k), v) << c.name << " " << k;
  }
}

// The callback captures session by reference, so the value is changed between two requests of one
// client. It is empty for /1, which sends no header, and "sess-9" for /2; a value read once in New
// would fail the second check.
TEST(CloudClientTest, SessionIDIsAskedAtEachRequest) {
  Recorder srv;
  std::string session;
  base::http::Client c = New(WithSessionID([&] { return session; }));
  ASSERT_TRUE(Fetch(c, srv.URL() + "/1").ok());
  session = "sess-9";
  ASSERT_TRUE(Fetch(c, srv.URL() + "/2").ok());
  auto seen = srv.Seen();
  EXPECT_FALSE(seen[0].header.Has(kSessionIDHeader));
  EXPECT_EQ(seen[1].header.Get(kSessionIDHeader), "sess-9");
}

// An empty type counts as Bearer, and "bearer" and "basic" are sent with a capital first letter.
// "MAC" and "DPoP" go out as they are spelled.
TEST(CloudClientTest, AuthorizationCarriesTheTokenType) {
  struct Case {
    std::string type, want;
  } cases[] = {{"", "Bearer at-1"}, {"bearer", "Bearer at-1"}, {"MAC", "MAC at-1"}, {"basic", "Basic at-1"},
               {"DPoP", "DPoP at-1"}};
  for (const auto& c : cases) {
    Recorder srv;
    ASSERT_TRUE(Fetch(New(WithAuth(std::make_shared<CountingSource>(c.type))), srv.URL() + "/x").ok());
    EXPECT_EQ(srv.Last().Values("Authorization"), (std::vector<std::string>{c.want})) << c.type;
  }
}

// Sends one request object twice. The header fields are compared with a snapshot after each send,
// since headers added to the caller's object would pile up on the second.
TEST(CloudClientTest, CallersRequestIsLeftAloneAndCanBeSentAgain) {
  Recorder srv;
  auto src = std::make_shared<CountingSource>();
  base::http::Client c = New(WithAuth(src), WithInstallationID("iid"));
  auto req = base::http::NewRequest(base::Background(), "GET", srv.URL() + "/x");
  ASSERT_TRUE(req.ok());
  (*req)->header.Set("Authorization", "Bearer stale");
  (*req)->header.Set("User-Agent", "caller/1");
  const auto before = Fields((*req)->header);
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    (*resp)->body->Close().Ignore();
    EXPECT_EQ(Fields((*req)->header), before);
  }
  for (const auto& r : srv.Seen()) {
    EXPECT_EQ(r.header.Values("Authorization"), (std::vector<std::string>{"Bearer at-1"}));
    // The two headers are treated differently: the caller's stale Authorization is replaced, while
    // its User-Agent stays and the agent's own follows as a second value.
    EXPECT_EQ(r.header.Values("User-Agent"), (std::vector<std::string>{"caller/1", version::UserAgent()}));
    EXPECT_EQ(r.header.Values(kInstallationIDHeader), (std::vector<std::string>{"iid"}));
  }
  // One call for each send: the client does not keep a token between requests.
  EXPECT_EQ(src->calls, 2);
}

// A failing token source ends the call before anything reaches the server. The error gains the
// "authorize request" prefix but must still be recognised as permanent through the wrapping.
TEST(CloudClientTest, TokenFailureSendsNothing) {
  Recorder srv;
  auto failing = oauth2::TokenSourceFunc([](const base::Context&) -> base::Result<oauth2::Token> {
    return base::WrapWithText(token::ErrPermanentAuthorization(), "permanent authorization error: failed to parse token");
  });
  auto r = Fetch(New(WithAuth(failing), WithInstallationID("iid")), srv.URL() + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("authorize request: permanent authorization error: failed to parse token"),
            std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(token::IsPermanentAuthorizationError(r.error()));
  // An empty record proves that the request was not sent without its token.
  EXPECT_TRUE(srv.Seen().empty());
}

// Follows one redirect within the origin and one to a second server. Both servers listen on
// loopback, so it is the port that makes them different origins.
TEST(CloudClientTest, TokenAndIdentityStayOnTheOriginOfTheRequest) {
  Recorder origin, other;
  auto src = std::make_shared<CountingSource>();
  base::http::Client c = New(WithAuth(src), WithInstallationID("iid"), WithProcessID("pid"),
                             WithAccountContext(kAccountContextHeader, "org-1"));

  // Same origin: both requests carry everything.
  ASSERT_TRUE(Fetch(c, origin.URL() + "/redirect?to=/landed").ok());
  auto seen = origin.Seen();
  ASSERT_EQ(seen.back().url.path, "/landed");
  EXPECT_EQ(seen.back().header.Get("Authorization"), "Bearer at-1");
  EXPECT_EQ(seen.back().header.Get(kInstallationIDHeader), "iid");

  // Another port is another origin: only the User-Agent goes there.
  ASSERT_TRUE(Fetch(c, origin.URL() + "/redirect?to=" + other.URL() + "/landed").ok());
  base::http::Header h = other.Last();
  for (const char* k : {"Authorization", kInstallationIDHeader, kProcessIDHeader, kAccountContextHeader})
    EXPECT_FALSE(h.Has(k)) << k;
  EXPECT_EQ(h.Values("User-Agent"), (std::vector<std::string>{version::UserAgent()}));
  // The last request origin saw is the /redirect of the second fetch, which was still at home and
  // so carried the token.
  EXPECT_EQ(origin.Seen().back().header.Get("Authorization"), "Bearer at-1");
  // Two calls for the first fetch, /redirect and /landed, and one for the /redirect of the second.
  EXPECT_EQ(src->calls, 3);  // never asked for the foreign hop
}

// A caller's rule can follow or stop a redirect, but following one to another origin still leaves
// the token behind.
TEST(CloudClientTest, CallersRedirectRuleRunsBehindTheGuard) {
  Recorder origin, other;
  std::vector<std::string> asked;
  base::http::Client c = New(WithAuth(std::make_shared<CountingSource>()),
                             WithCheckRedirect([&](base::http::Request& next, const std::vector<base::http::RequestPtr>&) {
                               asked.push_back(next.url.String());
                               // An empty error lets the redirect go ahead.
                               return base::Error();
                             }));
  ASSERT_TRUE(Fetch(c, origin.URL() + "/redirect?to=" + other.URL() + "/landed").ok());
  EXPECT_EQ(asked, (std::vector<std::string>{other.URL() + "/landed"}));
  EXPECT_FALSE(other.Last().Has("Authorization"));

  base::http::Client stop = New(WithCheckRedirect(
      [](base::http::Request&, const std::vector<base::http::RequestPtr>&) { return base::http::ErrUseLastResponse(); }));
  // ErrUseLastResponse is not reported as a failure: the 302 itself comes back, so Fetch succeeds
  // and its text starts with the status.
  auto r = Fetch(stop, origin.URL() + "/redirect?to=/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(0, 3), "302");
}

// A file that lives as long as the object. The name holds only the process id, so one may exist at
// a time in a process: a second would overwrite the first, and whichever is destroyed first would
// remove the file of both.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() / ("qv-transport-" + std::to_string(::getpid()) + ".json")).string();
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before any test reads the file.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads an existing and a missing file through a client that has a token source, and expects that
// source to stay unasked.
TEST(CloudClientTest, FileSupportReadsLocalFilesWithoutTheToken) {
  TempFile f(R"({"zones":[]})");
  auto src = std::make_shared<CountingSource>();
  base::http::Client c = New(WithAuth(src), WithFileSupport());
  auto got = Fetch(c, "file://" + f.path());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, R"(200 {"zones":[]})");
  auto missing = Fetch(c, "file://" + f.path() + ".missing");
  ASSERT_TRUE(missing.ok());
  // The first 404 is the status added by Fetch, the second is part of the body text.
  EXPECT_EQ(*missing, "404 404 page not found\n");
  EXPECT_EQ(src->calls, 0);

  // The same source again, so the count goes on from 0.
  auto without = Fetch(New(WithAuth(src)), "file://" + f.path());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(src->calls, 1);  // an http transport asks first, then cannot send it
}

// File support is on and the file exists, so only the redirect guard can be what refuses this.
// Without it a server could have the client read local files.
TEST(CloudClientTest, RedirectToAFileIsRefused) {
  Recorder srv;
  TempFile f("secret");
  base::http::Client c = New(WithFileSupport());
  auto r = Fetch(c, srv.URL() + "/redirect?to=file://" + f.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrFileRedirect())) << r.error().Message();
}

TEST(CloudClientTest, TimeoutBoundsTheExchange) {
  Recorder srv;
  auto r = Fetch(New(WithTimeout(100ms)), srv.URL() + "/hang");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  // Zero is stored as given and not turned back into the 30-second default.
  EXPECT_EQ(New(WithTimeout(0s)).timeout, 0s);
}

// A JSON answer of the cloud API is read whole into memory: up to the
// limit it is taken, past it the call fails naming itself and the rest is
// never fetched, however much the server would send.
TEST(GetJSONTest, AnswersPastTheLimitFailNamingTheCallAndAreNotRead) {
  constexpr size_t kChunk = 64 * 1024;
  const std::string chunk(kChunk, ' ');
  auto s = ::testing::httptest::TestServer::StartTCP(
      base::http::MakeHandler([&](base::http::ResponseWriter& w, base::http::Request& r) {
        // size= bytes of white space then "{}"; endless: until the client goes.
        const std::string size = r.url.Query().Get("size");
        // Without size= the total is SIZE_MAX, which the loop cannot reach in practice, so this
        // answer ends only when a write fails.
        const size_t total = size.empty() ? SIZE_MAX : std::stoull(size);
        size_t n = 0;
        // Two bytes are kept back for the closing "{}". With size=2 the loop is skipped; with
        // size=8388608 it writes 8388606 spaces, as 127 full chunks and one of 65534 bytes.
        while (n + 2 < total) {
          size_t k = std::min(kChunk, total - 2 - n);
          // A failed write means the client has gone, which is how the endless answer stops.
          if (!w.Write(std::string_view(chunk).substr(0, k)).ok()) break;
          n += k;
        }
        // False after a break, so "{}" is written only when all the white space went out.
        if (n + 2 >= total) (void)w.Write("{}");
      }));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  base::http::Client c = New();
  // The sizes are the smallest JSON object, exactly the limit, one byte past it, and no end at
  // all.
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"size=2", true},
      {"size=" + std::to_string(kMaxAnswer), true},
      {"size=" + std::to_string(kMaxAnswer + 1), false},
      {"", false},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.query);
    auto u = base::url::Parse((*s)->URL() + "/billing/usage/quota?" + c2.query);
    ASSERT_TRUE(u.ok());
    auto body = GetJSON(base::Background(), c, *u);
    if (c2.ok) {
      ASSERT_TRUE(body.ok()) << body.error().Message();
      // The size shows that the whole body was returned and nothing was cut off at the limit.
      EXPECT_EQ(body->size(), c2.query == "size=2" ? 2u : kMaxAnswer);
      continue;
    }
    ASSERT_FALSE(body.ok());
    // The exact text is compared, so a failure for another reason, such as the client's time-out
    // on the endless answer, does not pass.
    EXPECT_EQ(body.error().Message(), "read answer of GET " + u->Redacted() + ": data larger than " +
                                          std::to_string(kMaxAnswer) + " bytes");
  }
}

}  // namespace
}  // namespace agent::transport
