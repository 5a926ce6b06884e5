/*
 * Tests the client calls that reach a registry or bring an image in: create, pull, push, import
 * and search. Each test scripts the answers of a test server, makes the call, and then inspects
 * both the result and the requests the server recorded: path, query, headers and body. Because
 * that record grows with each call, loops clear it before a case so that counts and lookups see
 * that case alone. The privilege tests run one shared table of operations through the same
 * refusals, which holds pull, push and search to a single retry rule.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/io.h"
#include "engine/api/types/image/options.h"
#include "engine/api/types/image/responses.h"
#include "engine/api/types/jsonmessage/jsonmessage.h"
#include "engine/client/client.h"
#include "engine/client/image_fixture_test.h"
#include "engine/registry/reference.h"

namespace engine::client {
namespace {

namespace image = api::types::image;
namespace jsonmessage = api::types::jsonmessage;
using base::http::Request;
using base::http::ResponseWriter;
using Query = std::map<std::string, std::vector<std::string>>;

// A full-length sha256 digest of 64 hex digits, which the reference parser accepts; the parse test
// below uses a short one that it refuses.
const std::string kDigest = "sha256:" + std::string(64, 'a');

class ImagePullTest : public ImageTest {};
// Runs each test of the suite twice, once for each value of the listener parameter.
INSTANTIATE_TEST_SUITE_P(Listeners, ImagePullTest, ::testing::Values(true, false), ListenerName);

TEST_P(ImagePullTest, CreateOfTheSelfCheckImageSendsTheFullNameItsTagAndAnEmptyAuthHeader) {
  // A streamed route leaves the body to the test, which writes it piece by piece after the call
  // has already returned its stream.
  auto route = srv->Stream("POST", "/images/create", engineserver::JSON(200, ""));
  auto cli = NewClient();
  auto stream = cli->ImageCreate(base::Background(), "hello-world:linux", {});
  ASSERT_TRUE(stream.ok()) << stream.error().Message();

  auto a = route->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  const auto& req = (*a)->request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1.51/images/create");
  EXPECT_EQ(ImageQuery(req.query), (Query{{"fromImage", {"velkor.io/library/hello-world"}}, {"tag", {"linux"}}}));
  // Has and Get are both needed: the header must be present and its value empty, and Get alone
  // does not show that it was sent.
  EXPECT_TRUE(req.header.Has("X-Registry-Auth"));
  EXPECT_EQ(req.header.Get("X-Registry-Auth"), "");
  EXPECT_FALSE(req.header.Has("Content-Type"));
  EXPECT_EQ(req.body, "");

  // The stream is the caller's: read to its end, then closed.
  ASSERT_FALSE((*a)->Write(R"({"status":"Pulling from library/hello-world","id":"linux"})" "\n"));
  ASSERT_FALSE((*a)->Write(R"({"status":"Downloaded newer image for hello-world:linux"})" "\n"));
  (*a)->End();
  base::StringWriter out;
  EXPECT_FALSE(jsonmessage::DisplayJSONMessagesStream(**stream, out, false));
  // The id of the first message becomes the "linux: " prefix; the second message has no id and
  // prints its status alone.
  EXPECT_EQ(out.str(), "linux: Pulling from library/hello-world\nDownloaded newer image for hello-world:linux\n");
  EXPECT_FALSE((*stream)->Close());
}

// Runs each reference through create and pull, which must send the same query. With both a tag and
// a digest, as in nginx:1.27@sha256:..., the digest takes the tag key and 1.27 is not sent.
TEST_P(ImagePullTest, CreateAndPullPutTheTagOrDigestAndThePlatformInTheQuery) {
  srv->Reply("POST", "/images/create", engineserver::JSON(200, ""));
  struct Case {
    std::string name, ref;
    bool all;
    std::string platform, auth;
    Query want;
  } cases[] = {
      {"bare name gets latest", "nginx", false, "", "", {{"fromImage", {"velkor.io/library/nginx"}}, {"tag", {"latest"}}}},
      {"digest as the tag", "nginx@" + kDigest, false, "", "",
       {{"fromImage", {"velkor.io/library/nginx"}}, {"tag", {kDigest}}}},
      {"tag and digest: the digest", "nginx:1.27@" + kDigest, false, "", "",
       {{"fromImage", {"velkor.io/library/nginx"}}, {"tag", {kDigest}}}},
      {"own registry", "registry.example:5000/team/app:v2", false, "", "",
       {{"fromImage", {"registry.example:5000/team/app"}}, {"tag", {"v2"}}}},
      {"platform in lower case", "nginx", false, "Linux/ARM64", "e30=",
       {{"fromImage", {"velkor.io/library/nginx"}}, {"tag", {"latest"}}, {"platform", {"linux/arm64"}}}},
      {"every tag: no tag", "nginx:1.27", true, "", "", {{"fromImage", {"velkor.io/library/nginx"}}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    for (bool pull : {false, true}) {
      if (!pull && c.all) continue;  // create has no All
      // Needed before each call, since create and pull post to the same path and the lookup below
      // expects a single request there.
      srv->ClearRequests();
      base::Result<base::http::BodyPtr> r =
          pull ? cli->ImagePull(base::Background(), c.ref,
                                {.All = c.all, .RegistryAuth = c.auth, .Platform = c.platform})
               : cli->ImageCreate(base::Background(), c.ref, {.RegistryAuth = c.auth, .Platform = c.platform});
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_FALSE((*r)->Close());
      auto req = Only("/images/create");
      EXPECT_EQ(ImageQuery(req.query), c.want) << c.name << (pull ? " (pull)" : " (create)");
      // Holds for the cases without credentials too, where the expected value is the empty string.
      EXPECT_EQ(req.header.Get("X-Registry-Auth"), c.auth) << c.name;
    }
  }
}

// Create, pull, push and import all parse the reference first, so a bad one must give the same
// message from each of them and send nothing.
TEST_P(ImagePullTest, AnUnparsableReferenceFailsBeforeAnyRequest) {
  auto cli = NewClient();
  for (std::string ref : {"Hello-World", "nginx:", "nginx@sha256:short", "a..b"}) {
    // The parser's own error, unchanged.
    const std::string want = engine::registry::ParseNormalizedNamed(ref).error().Message();
    auto create = cli->ImageCreate(base::Background(), ref, {});
    auto pull = cli->ImagePull(base::Background(), ref, {});
    auto push = cli->ImagePush(base::Background(), ref, {});
    auto imp = cli->ImageImport(base::Background(), {}, ref, {});
    for (const auto* r : {&create, &pull, &push, &imp}) {
      ASSERT_FALSE(r->ok()) << ref;
      EXPECT_EQ(r->error().Message(), want) << ref;
    }
  }
  // Spelled out once in full, as the loop compares only with the parser's own output. The message
  // names library/Hello-World because the default namespace is added before the check for lower
  // case.
  EXPECT_EQ(cli->ImageCreate(base::Background(), "Hello-World", {}).error().Message(),
            "invalid reference format: repository name (library/Hello-World) must be lowercase");
  EXPECT_FALSE(cli->ImageCreate(base::Background(), "", {}).ok());
  // Covers all the calls above, since the record is not cleared anywhere in this test.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_P(ImagePullTest, AFailedAnswerIsTheErrorWithItsKindAndTheAnswerIsClosed) {
  srv->Reply("POST", "/images/create", engineserver::ErrorJSON(404, "pull access denied for nginx2"));
  auto r = NewClient()->ImageCreate(base::Background(), "nginx2", {});
  ASSERT_FALSE(r.ok());
  // The kind comes from the 404 status, while the message is the daemon's text behind a fixed
  // prefix.
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Error response from daemon: pull access denied for nginx2");
}

TEST_P(ImagePullTest, PushSendsTheTagAndAnEmptyObject) {
  // The name pattern also matches slashes, which it must, as a pushed name such as
  // velkor.io/team/app spans several path segments.
  srv->Reply("POST", "/images/{name:.*}/push", engineserver::JSON(200, ""));
  struct Case {
    std::string name, ref;
    bool all;
    std::string wantPath;
    Query want;
  } cases[] = {
      {"no tag: latest", "team/app", false, "/v1.51/images/velkor.io/team/app/push", {{"tag", {"latest"}}}},
      {"its tag", "registry.example/app:v1", false, "/v1.51/images/registry.example/app/push", {{"tag", {"v1"}}}},
      {"every tag", "nginx:v1", true, "/v1.51/images/velkor.io/library/nginx/push", {}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    srv->ClearRequests();
    auto r = cli->ImagePush(base::Background(), c.ref, {.All = c.all, .RegistryAuth = "abc"});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_FALSE((*r)->Close());
    auto got = srv->Requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, c.wantPath) << c.name;
    // With All set the query is empty: the v1 of nginx:v1 is dropped, and no tag key is sent in
    // its place.
    EXPECT_EQ(ImageQuery(got[0].query), c.want) << c.name;
    EXPECT_EQ(got[0].header.Get("X-Registry-Auth"), "abc");
    EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
    // Push sends an empty JSON object with a newline, unlike create and pull, which send no body.
    EXPECT_EQ(got[0].body, "{}\n");
  }
}

TEST_P(ImagePullTest, PushRefusesADigestAndGatesThePlatform) {
  srv->Reply("POST", "/images/{name:.*}/push", engineserver::JSON(200, ""));
  // The reference itself parses; it is push that refuses it, because of the digest.
  auto digest = NewClient()->ImagePush(base::Background(), "nginx@" + kDigest, {});
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().Message(), "cannot push a digest reference");

  image::PushOptions withPlatform{.Platform = api::types::ocispec::Platform{.Architecture = "arm64", .OS = "linux"}};
  // One version below the limit of 1.46, so the client refuses by itself; the call at exactly 1.46
  // further down must pass.
  auto old = At("1.45")->ImagePush(base::Background(), "nginx", withPlatform);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Message(),
            "\"platform\" requires API version 1.46, but the Velkor daemon API version is 1.45");
  // Neither the digest refusal nor the version refusal may reach the server.
  EXPECT_TRUE(srv->Requests().empty());

  auto ok = At("1.46")->ImagePush(base::Background(), "nginx", withPlatform);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE((*ok)->Close());
  auto req = srv->Requests().back();
  // Push sends the platform as a JSON object, not as the os/arch text that pull uses, and leaves
  // out the fields that are not set.
  EXPECT_EQ(ImageQuery(req.query),
            (Query{{"tag", {"latest"}}, {"platform", {R"({"architecture":"arm64","os":"linux"})"}}}));
}

// The three operations that carry registry credentials, as one call each.
struct AuthOp {
  // The method and route tell the server what to answer; call runs the operation with stale
  // credentials and the given function, and reduces its result to an error, empty on success.
  const char* name;
  const char* method;
  const char* route;
  std::function<base::Error(Client&, image::RequestPrivilegeFunc)> call;
};

std::vector<AuthOp> AuthOps() {
  return {
      {"pull", "POST", "/images/create",
       [](Client& c, image::RequestPrivilegeFunc f) {
         auto r = c.ImagePull(base::Background(), "nginx", {.RegistryAuth = "stale", .PrivilegeFunc = f});
         // A successful call hands over an open stream. The table needs only the error, so the
         // stream is closed here and the result of closing is dropped.
         if (r.ok()) (*r)->Close().Ignore();
         return r.ok() ? base::Error() : r.error();
       }},
      {"push", "POST", "/images/{name:.*}/push",
       [](Client& c, image::RequestPrivilegeFunc f) {
         auto r = c.ImagePush(base::Background(), "nginx", {.RegistryAuth = "stale", .PrivilegeFunc = f});
         if (r.ok()) (*r)->Close().Ignore();
         return r.ok() ? base::Error() : r.error();
       }},
      {"search", "GET", "/images/search",
       [](Client& c, image::RequestPrivilegeFunc f) {
         auto [results, err] =
             c.ImageSearch(base::Background(), "nginx", {.RegistryAuth = "stale", .PrivilegeFunc = f});
         return err;
       }},
  };
}

TEST_P(ImagePullTest, UnauthorizedAsksThePrivilegeFunctionOnceAndTriesAgainWithItsCredentials) {
  for (const auto& op : AuthOps()) {
    srv->ClearRequests();
    // Fresh credentials pass; anything else is refused.
    srv->Handle(op.method, op.route, [](ResponseWriter& w, Request& r) {
      // The body is an empty JSON list so that search has a valid result to read; pull and push
      // close theirs unread.
      if (r.header.Get("X-Registry-Auth") == "fresh") return engineserver::WriteAnswer(w, engineserver::JSON(200, "[]"));
      engineserver::WriteAnswer(w, engineserver::ErrorJSON(401, "authentication required"));
    });
    auto cli = NewClient();
    int asked = 0;
    base::Error err = op.call(*cli, [&](const base::Context&) -> base::Result<std::string> {
      ++asked;
      return std::string("fresh");
    });
    // An empty error means that the second attempt's answer reached the caller and the first 401
    // did not.
    EXPECT_FALSE(err) << op.name << ": " << err.Message();
    EXPECT_EQ(asked, 1) << op.name;
    auto sent = srv->Requests();
    // Asserted before the entries are indexed: one refused request with the stale credentials,
    // then one with the fresh ones.
    ASSERT_EQ(sent.size(), 2u) << op.name;
    EXPECT_EQ(sent[0].header.Get("X-Registry-Auth"), "stale") << op.name;
    EXPECT_EQ(sent[1].header.Get("X-Registry-Auth"), "fresh") << op.name;
    // Same request again.
    EXPECT_EQ(sent[1].path, sent[0].path) << op.name;
    // Compares the raw text, so even a change in the order or escaping of the keys between the two
    // attempts would show.
    EXPECT_EQ(sent[1].raw_query, sent[0].raw_query) << op.name;
    EXPECT_EQ(sent[1].body, sent[0].body) << op.name;
  }
}

// Crosses three operations with four cases. Only a 401 together with a function that yields
// credentials leads to a second request; a 500 stops after one although a function is given, and a
// failing function stops before the retry.
TEST_P(ImagePullTest, ThePrivilegeRetryHappensOnlyOnceAndOnlyForUnauthorized) {
  const base::Error refused = base::New("user cancelled the login");
  struct Case {
    std::string name;
    int status;            // every answer
    int funcMode;          // 0: none, 1: fresh credentials, 2: fails
    size_t wantRequests;
    std::string wantErr;
    bool wantUnauthorized;
  } cases[] = {
      {"no function", 401, 0, 1, "Error response from daemon: authentication required", true},
      {"second refusal returned as it is", 401, 1, 2, "Error response from daemon: authentication required", true},
      {"function error returned as it is", 401, 2, 1, "user cancelled the login", false},
      {"other failures not retried", 500, 1, 1, "Error response from daemon: authentication required", false},
  };
  for (const auto& op : AuthOps()) {
    for (const auto& c : cases) {
      srv->ClearRequests();
      // The same refusal answers each attempt, so fresh credentials do not help here and a client
      // that kept retrying would show in the request count.
      srv->Reply(op.method, op.route, engineserver::ErrorJSON(c.status, "authentication required"));
      auto cli = NewClient();
      // Stays empty in mode 0, which stands for a caller that gave no privilege function.
      image::RequestPrivilegeFunc f;
      if (c.funcMode == 1) f = [](const base::Context&) -> base::Result<std::string> { return std::string("fresh"); };
      if (c.funcMode == 2) f = [&](const base::Context&) -> base::Result<std::string> { return refused; };
      base::Error err = op.call(*cli, f);
      ASSERT_TRUE(err) << op.name << "/" << c.name;
      EXPECT_EQ(err.Message(), c.wantErr) << op.name << "/" << c.name;
      // In mode 2 the function's error takes the place of the 401, so the result no longer counts
      // as unauthorized.
      EXPECT_EQ(IsUnauthorized(err), c.wantUnauthorized) << op.name << "/" << c.name;
      if (c.funcMode == 2) {
        // A matching message is not enough: the caller must be able to recognise its own error
        // value in the result.
        EXPECT_TRUE(base::Is(err, refused)) << op.name;
      }
      EXPECT_EQ(srv->Requests().size(), c.wantRequests) << op.name << "/" << c.name;
    }
  }
}

TEST_P(ImagePullTest, ImportSendsTheSourceAndOnlyTheSetKeys) {
  srv->Reply("POST", "/images/create", engineserver::JSON(200, ""));
  auto cli = NewClient();
  auto r = cli->ImageImport(base::Background(), {.Source = base::http::StringBody("tar bytes"), .SourceName = "-"},
                            "team/app:v1",
                            {.Tag = "v2", .Message = "imported", .Changes = {"ENV A=1", "CMD [\"sh\"]"},
                             .Platform = "Linux/AMD64"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->Close());
  auto req = Only("/images/create");
  // The reference goes into repo whole, with its v1, while the Tag option travels apart as v2. The
  // platform is put in lower case, and the two changes stay separate values of one key, in order.
  EXPECT_EQ(ImageQuery(req.query), (Query{{"fromSrc", {"-"}},
                                          {"repo", {"team/app:v1"}},
                                          {"tag", {"v2"}},
                                          {"message", {"imported"}},
                                          {"platform", {"linux/amd64"}},
                                          {"changes", {"ENV A=1", "CMD [\"sh\"]"}}}));
  EXPECT_EQ(req.body, "tar bytes");
  EXPECT_EQ(req.header.Get("Content-Type"), "text/plain");
  // Import has no registry credentials to send, so the header is absent here, not empty as it is
  // for create.
  EXPECT_FALSE(req.header.Has("X-Registry-Auth"));

  srv->ClearRequests();
  // An empty reference is allowed for import and leaves out repo, whereas create refuses one. With
  // no other option set, fromSrc is the only key.
  auto bare = cli->ImageImport(base::Background(), {.SourceName = "https://example.test/rootfs.tar"}, "", {});
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_FALSE((*bare)->Close());
  EXPECT_EQ(ImageQuery(Only("/images/create").query), (Query{{"fromSrc", {"https://example.test/rootfs.tar"}}}));
}

}  // namespace
}  // namespace engine::client
