/*
 * Checks what the client really puts on the wire: headers, body, path and host, as the test server
 * recorded them. Most tests send to the scripted \"/echo\" route and then look at the newest
 * record through Last. The final test calls buildRequest directly and needs no server.
 */
#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/client/fixture_test.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {
namespace {

struct Body {
  std::string Name;
  std::map<std::string, std::string> Labels;
};
// OmitEmpty drops Labels when the map is empty, so Body{\"n\", {}} encodes with Name alone.
QV_JSON_RECORD(Body, QV_FIELD(Name), QV_FIELD(Labels, OmitEmpty));

class RequestTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The empty method makes the route answer whichever method a test uses; the check covers a
    // base set-up that left srv null.
    if (srv) srv->Reply("", "/echo", engineserver::JSON(200, "{}"));
  }
  // The newest request, or a blank record when there is none. Taking the last one keeps earlier
  // requests in the log from mattering.
  engineserver::RecordedRequest Last() {
    auto got = srv->Requests();
    return got.empty() ? engineserver::RecordedRequest{} : got.back();
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, RequestTest, ::testing::Values(true, false), ListenerName);

TEST_P(RequestTest, AUserAgentHeaderIsSentFromVersion125On) {
  struct Case {
    std::string version, want;
  } cases[] = {{"1.25", "qv-test/1"}, {"1.51", "qv-test/1"}, {"1.24", ""}};
  for (const auto& c : cases) {
    auto cli = NewClient({WithVersion(c.version), WithHTTPHeaders({{"user-agent", "qv-test/1"}, {"x-extra", "e"}})});
    auto r = cli->get(base::Background(), "/echo", {});
    ASSERT_FALSE(r.err) << r.err.Message();
    ensureReaderClosed(r.resp);
    EXPECT_EQ(Last().header.Get("User-Agent"), c.want) << c.version;
    EXPECT_EQ(Last().header.Get("X-Extra"), "e") << c.version;
  }
}

// Three layers apply in order: the client's headers, then the call's, which replace all values of
// the same key, then the JSON type that encodeBody sets over both. postRaw skips the last layer
// and so keeps \"application/x-call\".
TEST_P(RequestTest, CallHeadersOverrideClientHeadersAndAJSONBodySetsItsType) {
  auto cli = NewClient({WithHTTPHeaders({{"Content-Type", "application/x-client"}, {"X-Who", "client"}})});
  base::http::Header call;
  call.Set("content-type", "application/x-call");
  call.Add("X-Who", "call-1");
  call.Add("X-Who", "call-2");

  auto raw = cli->postRaw(base::Background(), "/echo", {}, base::http::StringBody("raw"), call);
  ASSERT_FALSE(raw.err) << raw.err.Message();
  ensureReaderClosed(raw.resp);
  EXPECT_EQ(Last().header.Get("Content-Type"), "application/x-call");
  EXPECT_EQ(Last().header.Values("X-Who"), (std::vector<std::string>{"call-1", "call-2"}));
  EXPECT_EQ(Last().body, "raw");

  auto json = cli->post(base::Background(), "/echo", {}, Body{"<a&b>", {}}, call);
  ASSERT_FALSE(json.err) << json.err.Message();
  ensureReaderClosed(json.resp);
  EXPECT_EQ(Last().header.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(Last().body, "{\"Name\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

// Each send is wrapped in a function so that it runs inside the loop, just before Last is read. A
// null pointer encodes to no body and gets no type, while an empty map is a value and sends \"{}\"
// with a line end. putRaw turns a missing body into an empty one, which is why \"text/plain\"
// appears there.
TEST_P(RequestTest, BodiesAndTheirDefaultType) {
  auto cli = NewClient();
  struct Case {
    std::string name;
    std::function<ServerResponse()> send;
    std::string method, type, body;
  } cases[] = {
      {"post without object", [&] { return cli->post(base::Background(), "/echo", {}, nullptr); }, "POST", "", ""},
      {"post with a null pointer",
       [&] { return cli->post(base::Background(), "/echo", {}, std::shared_ptr<Body>()); }, "POST", "", ""},
      {"post with an empty map",
       [&] { return cli->post(base::Background(), "/echo", {}, std::map<std::string, std::string>{}); }, "POST",
       "application/json", "{}\n"},
      {"put with an object", [&] { return cli->put(base::Background(), "/echo", {}, Body{"n", {{"k", "v"}}}); },
       "PUT", "application/json", "{\"Name\":\"n\",\"Labels\":{\"k\":\"v\"}}\n"},
      {"putRaw without a body", [&] { return cli->putRaw(base::Background(), "/echo", {}, nullptr); }, "PUT",
       "text/plain", ""},
      {"putRaw with a body", [&] { return cli->putRaw(base::Background(), "/echo", {}, base::http::StringBody("tar")); },
       "PUT", "text/plain", "tar"},
      {"delete", [&] { return cli->delete_(base::Background(), "/echo", {}); }, "DELETE", "", ""},
      {"head", [&] { return cli->head(base::Background(), "/echo", {}); }, "HEAD", "", ""},
  };
  for (const auto& c : cases) {
    ServerResponse r = c.send();
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    ensureReaderClosed(r.resp);
    auto got = Last();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.path, "/v1.51/echo") << c.name;
    EXPECT_EQ(got.header.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST_P(RequestTest, TheHostIsAPlaceholderOverASocketAndTheAddressOverTCP) {
  auto cli = NewClient();
  base::url::Values q;
  q.Set("all", "1");
  auto r = cli->get(base::Background(), "/echo", q);
  ASSERT_FALSE(r.err) << r.err.Message();
  ensureReaderClosed(r.resp);
  auto got = Last();
  // Over a socket the Host header is the placeholder, while the URL checked below keeps the real
  // address.
  EXPECT_EQ(got.host, srv->unix_socket() ? "api.velkor.localhost" : srv->Address());
  EXPECT_EQ(got.raw_query, "all=1");
  EXPECT_EQ(r.resp->request->url.String(), "http://" + URLHost() + "/v1.51/echo?all=1");
}

// checkResponseErr passes statuses from 200 to 399, so a 304 reaches the caller with its response
// and no error.
TEST_P(RequestTest, RedirectAndNotModifiedStatusesPassTheCheck) {
  srv->Reply("GET", "/images/{name}/json", engineserver::Status(304));
  auto cli = NewClient();
  auto r = cli->get(base::Background(), "/images/alpine/json", {});
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->status, 304);
  ensureReaderClosed(r.resp);
}

// The two targets fail at different steps: \"%zz\" is no hex escape and stops the URL parse, while
// \"/x\" parses and lets NewRequest refuse the method for its space.
TEST(BuildRequest, RefusesATargetThatIsNoURL) {
  auto cli = NewClientWithOpts();
  ASSERT_TRUE(cli.ok());
  auto req = (*cli)->buildRequest(base::Background(), "GET", "/containers/%zz/json", nullptr, {});
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().Message(), "parse \"/containers/%zz/json\": invalid URL escape \"%zz\"");
  auto bad = (*cli)->buildRequest(base::Background(), "BAD METHOD", "/x", nullptr, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "net/http: invalid method \"BAD METHOD\"");
}

}  // namespace
}  // namespace engine::client
