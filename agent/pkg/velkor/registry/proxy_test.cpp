// The pull proxy in front of the stand-in engine, fetching from the
// stand-in registry: what the client sees, what the engine's image load
// receives, and which pulls pass on to the engine unchanged.
#include "agent/pkg/velkor/registry/proxy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/pkg/logs/recording_handler.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "base/url/escape.h"
#include "testing/engineserver/engine.h"
#include "testing/engineserver/forward.h"
#include "testing/engineserver/imageload.h"
#include "testing/registry/registry.h"
#include "testing/support/tempdir.h"

namespace agent::velkor::registry {
namespace {

namespace es = ::testing::engineserver;
namespace tr = ::testing::registry;

// What a client saw of one pull. Status 0 means that no HTTP answer came, and body then holds the
// error's text.
struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
};

// The highest resident size this process has reached so far, in KiB, or -1 when the line is not
// there. The label "VmHWM:" is six characters long; stoll skips the blanks after it and stops at
// the unit.
int64_t PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Uses the URL-safe alphabet, the one DecodeAuthHeader reads.
std::string AuthHeader(const std::string& json) { return base::Base64Encode(json, base::kBase64URL); }

class ProxyTest : public ::testing::Test {
 protected:
  // A registry, the engine behind the proxy, and the proxy's own server.
  void Start(tr::Options ro, std::string globs = "team/**", std::vector<std::string> urls = {}) {
    auto r = tr::Registry::Start(ro);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    reg_ = std::move(*r);
    auto s = es::Server::StartUnix();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    engine_srv_ = std::move(*s);
    engine_ = es::Engine::Install(*engine_srv_);
    loads_ = es::ImageLoads::Install(*engine_srv_);

    // The registry's address is known only once it runs, so the default list is filled in here. It
    // has no scheme.
    if (urls.empty()) urls = {reg_->Host()};
    config::PrivateImageProxyConfig cfg{.PrivateRegistryUrls = urls, .AllowedImageNameGlobs = globs};
    ProxyOptions po;
    // Read once, while the proxy is built: a test that changes trust_ca_ has to do so before
    // Start.
    if (trust_ca_) po.ca_pem = reg_->CAPEM();
    // With the fake clock a retry delay passes only when a test advances the clock.
    po.clock = &clock_;
    auto mw = ProxyMiddleware(cfg, logs::Slog(log_), po);
    ASSERT_TRUE(mw.ok()) << mw.error().Message();
    server_ = std::make_unique<base::http::Server>((*mw)(es::Forwarder(*engine_srv_)));
    auto l = base::net::ListenUnix(dir_.Path("agent.sock"));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    serving_ = base::Go([this, l = *l] { server_->Serve(l).Ignore(); });
    base::http::TransportOptions o;
    std::string path = dir_.Path("agent.sock");
    // The dialer ignores the address it is given, so the host "agent" in the request URLs is never
    // looked up.
    o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
      return base::net::DialUnix(ctx, path);
    };
    client_ = base::http::Client(std::make_shared<base::http::Transport>(std::move(o)));
  }

  // The server is closed first because Serve returns only then; waiting before that would hang.
  // The check covers a Start that stopped before it made the server.
  void TearDown() override {
    if (server_) server_->Close().Ignore();
    serving_.Wait();
  }

  // Sends one pull with a version prefix in its path, as a client would. Failures to build, send
  // or read end up in the body, so that a failed check prints them.
  Answer Pull(const std::string& query, const base::http::Header& h = {}) {
    auto req = base::http::NewRequest(base::Background(), "POST", "http://agent/v1.44/images/create?" + query);
    if (!req) return {0, req.error().Message()};
    (*req)->header = h;
    auto resp = client_.Do(*req);
    if (!resp) return {0, resp.error().Message()};
    auto all = base::ReadAll(*(*resp)->body);
    (*resp)->body->Close().Ignore();
    return {(*resp)->status, all ? *all : "read failed: " + all.error().Message(), (*resp)->header};
  }

  std::string Image(const std::string& repo) const { return reg_->Host() + "/" + repo; }

  bool trust_ca_ = true;
  testing::support::TempDir dir_{"registry_proxy_test"};
  // The middleware inside server_ keeps a plain pointer to this clock. Members are destroyed in
  // reverse order, so the clock, declared earlier, outlives the server.
  base::FakeClock clock_;
  std::shared_ptr<logs::RecordingHandler> log_ = std::make_shared<logs::RecordingHandler>();
  std::unique_ptr<tr::Registry> reg_;
  std::unique_ptr<es::Server> engine_srv_;
  std::shared_ptr<es::Engine> engine_;
  std::shared_ptr<es::ImageLoads> loads_;
  std::unique_ptr<base::http::Server> server_;
  base::Task serving_;
  base::http::Client client_;
};

// Follows one pull from end to end: the client's answer, the token exchange, the caller's user
// agent, the archive's manifest and the digest of each blob.
TEST_F(ProxyTest, APullFromTheHTTPSRegistryIsLoadedIntoTheEngineUnderItsTag) {
  Start({.tls = true, .username = "u", .password = "p"});
  // Two platforms are pushed and the query names none; the checks below expect linux/amd64 to be
  // the one loaded.
  auto pushed = tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}, {"linux", "arm64"}});
  base::http::Header h;
  h.Set("X-Registry-Auth", AuthHeader(R"({"username":"u","password":"p"})"));
  h.Set("User-Agent", "velkor-cli/27.0 (linux; amd64)");
  auto a = Pull("fromImage=" + base::url::QueryEscape(Image("team/app")) + "&tag=1.0", h);

  std::string name = Image("team/app") + ":1.0";
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.body, "{\"status\":\"Downloaded newer image for " + name + "\"}\n");

  // The token handshake came first: a challenge, then a token for Basic credentials.
  auto reqs = reg_->Requests();
  // The challenge and the token request are the first two; at least one more has to follow to
  // fetch the image itself.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v2/");
  EXPECT_EQ(reqs[1].path, "/token");
  EXPECT_EQ(reqs[1].header.Get("Authorization"), "Basic " + base::Base64Encode("u:p"));
  EXPECT_EQ(reg_->TokensIssued(), 1);
  std::string ua = reqs[0].header.Get("User-Agent");
  // The parentheses and the semicolon of the caller's agent arrive escaped, and the blank after
  // the closing parenthesis shows that the client's own product token follows.
  EXPECT_NE(ua.find(" UpstreamClient(velkor-cli/27.0 \\(linux\\; amd64\\)) "), std::string::npos) << ua;
  EXPECT_EQ(ua.substr(ua.size() - std::string(ProductToken).size()), ProductToken) << ua;

  auto loads = loads_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  const auto& load = loads[0];
  EXPECT_EQ(load.error, "");
  EXPECT_EQ(load.content_type, "application/x-tar");
  const auto& amd64 = pushed.platforms.at("linux/amd64");
  // Drops "sha256:", seven characters, since the archive names blobs by the bare hex digest.
  std::string hex = [](const std::string& d) { return d.substr(7); }(amd64.config_digest);
  std::string layers;
  for (size_t i = 0; i < amd64.layer_digests.size(); ++i) {
    // The layers are joined in the order of the pushed image; the comparison of the whole manifest
    // below fails if the archive changes that order.
    layers += (i ? "," : "") + std::string("\"blobs/sha256/") + amd64.layer_digests[i].substr(7) + "\"";
  }
  EXPECT_EQ(load.manifest, "[{\"Config\":\"blobs/sha256/" + hex + "\",\"RepoTags\":[\"" + name +
                               "\"],\"Layers\":[" + layers + "]}]\n");
  // Every blob arrived whole, under its own digest.
  std::map<std::string, std::string> by_name;
  for (const auto& e : load.entries) by_name[e.name] = e.digest;
  EXPECT_EQ(by_name["blobs/sha256/" + hex], amd64.config_digest);
  for (const auto& d : amd64.layer_digests) EXPECT_EQ(by_name["blobs/sha256/" + d.substr(7)], d);
  // The pull itself must not reach the engine, only the load that takes its place.
  EXPECT_TRUE(engine_srv_->RequestsTo("/images/create").empty());
  ASSERT_EQ(engine_srv_->RequestsTo("/images/load").size(), 1u);
  // The pull came in under /v1.44, yet the load is sent without a version.
  EXPECT_EQ(engine_srv_->RequestsTo("/images/load")[0].path, "/images/load");
}

// Without a tag the name gets ":latest" and amd64 is taken; a platform in the query selects arm64
// under the same name; a manifest digest in place of the tag selects that manifest and leaves
// RepoTags empty.
TEST_F(ProxyTest, TagPlatformAndDigestDecideWhatIsLoadedAndItsName) {
  Start({.tls = true, .token_auth = false});
  auto pushed = tr::PushImage(*reg_, "team/app", "latest", {{"linux", "amd64"}, {"linux", "arm64"}});
  const auto& arm = pushed.platforms.at("linux/arm64");
  struct {
    std::string query;
    std::string repo_tags;
    std::string layer;  // a layer digest the archive must hold
  } cases[] = {
      {"fromImage=" + Image("team/app"), "[\"" + Image("team/app") + ":latest\"]",
       pushed.platforms.at("linux/amd64").layer_digests[0]},
      {"fromImage=" + Image("team/app") + "&tag=latest&platform=linux/arm64",
       "[\"" + Image("team/app") + ":latest\"]", arm.layer_digests[0]},
      {"fromImage=" + Image("team/app") + "&tag=" + arm.manifest_digest, "[]", arm.layer_digests[1]},
  };
  for (const auto& c : cases) {
    // Loads add up over the cases, so each case checks that exactly one was added and then looks
    // at the last.
    auto before = loads_->Loads().size();
    auto a = Pull(c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    auto loads = loads_->Loads();
    ASSERT_EQ(loads.size(), before + 1) << c.query;
    const auto& m = loads.back().manifest;
    EXPECT_NE(m.find("\"RepoTags\":" + c.repo_tags), std::string::npos) << c.query << " " << m;
    EXPECT_NE(m.find(c.layer.substr(7)), std::string::npos) << c.query << " " << m;
  }
}

TEST_F(ProxyTest, PullsOutsideTheRegistriesOrGlobsReachTheEngineUnchanged) {
  Start({.tls = true, .token_auth = false}, "team/*");
  tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  const std::string queries[] = {
      "fromImage=" + Image("other/app") + "&tag=1.0",   // path not matched
      "fromImage=" + Image("team/sub/app") + "&tag=1",  // "*" is one segment
      "fromImage=elsewhere.example:5000/team/app",      // registry not configured
      "fromImage=team/app",                             // the default index
      "fromImage=" + Image("Team/App"),                 // not a reference
  };
  for (const auto& q : queries) {
    auto a = Pull(q);
    EXPECT_EQ(a.status, 200) << q << ": " << a.body;
    auto creates = engine_srv_->RequestsTo("/images/create");
    ASSERT_FALSE(creates.empty()) << q;
    // Path and query are compared as the engine received them: the version prefix and the exact
    // escaping have to survive the proxy.
    EXPECT_EQ(creates.back().path, "/v1.44/images/create") << q;
    EXPECT_EQ(creates.back().raw_query, q);
  }
  // An import names no image to pull.
  auto req = base::http::NewRequest(base::Background(), "POST", "http://agent/images/create?fromSrc=-&repo=x",
                                    base::http::StringBody("tar"));
  auto resp = client_.Do(*req);
  ASSERT_TRUE(resp.ok());
  (*resp)->body->Close().Ignore();
  EXPECT_EQ(engine_srv_->RequestsTo("/images/create").back().raw_query, "fromSrc=-&repo=x");
  EXPECT_TRUE(loads_->Loads().empty());
  // An empty request list shows that the decision is made from the query alone, before the
  // registry is contacted.
  EXPECT_TRUE(reg_->Requests().empty());
}

TEST_F(ProxyTest, ACommaFollowedByABlankStartsAGlobWithABlank) {
  Start({.tls = true, .token_auth = false}, "team/*, qa/*");
  tr::PushImage(*reg_, "qa/app", "1.0", {{"linux", "amd64"}});
  auto a = Pull("fromImage=" + Image("qa/app") + "&tag=1.0");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(loads_->Loads().empty());
  EXPECT_EQ(engine_srv_->RequestsTo("/images/create").size(), 1u);
}

// The three headers fail at different steps: the first at the outer Base64, the second at the
// JSON, the third at the auth field inside valid JSON. Each pull still succeeds because this
// registry hands out tokens without credentials.
TEST_F(ProxyTest, UnreadableCredentialsMakeTheFetchAnonymous) {
  Start({.tls = true});  // tokens for anyone
  tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  // Standard Base64 with "+" and "/" is not the URL-safe alphabet.
  for (const std::string& header : {std::string("ab+/cd=="), AuthHeader("not json"),
                                    AuthHeader(R"({"auth":"bm9jb2xvbg=="})")}) {
    base::http::Header h;
    h.Set("X-Registry-Auth", header);
    auto a = Pull("fromImage=" + Image("team/app") + "&tag=1.0", h);
    EXPECT_EQ(a.status, 200) << header << ": " << a.body;
  }
  for (const auto& r : reg_->Requests()) {
    // Nothing read from a rejected header may leak into the token request.
    if (r.path == "/token") EXPECT_EQ(r.header.Get("Authorization"), "");
  }
  int decode = 0, parse = 0;
  for (const auto& rec : log_->Records()) {
    decode += rec.message == "Unable to decode auth config";
    parse += rec.message == "Unable to parse auth config";
  }
  // Only the first header fails at decoding; the other two are logged under the parse message.
  EXPECT_EQ(decode, 1);
  EXPECT_EQ(parse, 2);
}

TEST_F(ProxyTest, ALoopbackRegistryConfiguredWithoutSchemeStillHasItsCertificateChecked) {
  // Set before Start, which would otherwise hand the registry's certificate authority to the
  // proxy.
  trust_ca_ = false;
  Start({.tls = true, .token_auth = false});
  tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  auto a = Pull("fromImage=" + Image("team/app") + "&tag=1.0");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_NE(a.body.find("unable to pull image"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("certificate verify failed"), std::string::npos) << a.body;
  // The TLS handshake fails before any HTTP request is sent, so the registry has none on record.
  EXPECT_TRUE(reg_->Requests().empty());
  EXPECT_TRUE(loads_->Loads().empty());
}

// The path matches the globs but nothing was pushed, so the registry answers with a failure. The
// proxy reports it and does not ask the engine to try.
TEST_F(ProxyTest, ARegistryFailureFailsThePullWithoutFallingBackToTheEngine) {
  Start({.tls = true, .token_auth = false});
  auto a = Pull("fromImage=" + Image("team/missing") + "&tag=1.0");
  EXPECT_EQ(a.status, 500);
  // A search from position 0 that returns 0 means that the body starts with this text; the rest of
  // the registry's error is left open.
  EXPECT_EQ(a.body.rfind("{\"message\":\"unable to pull image '" + Image("team/missing") + ":1.0': GET https://", 0),
            0u)
      << a.body;
  EXPECT_TRUE(engine_srv_->RequestsTo("/images/create").empty());
}

// Covers both ways a load can fail: an error message inside a 200 answer, whose text is passed on,
// and an error status, where only the status line is passed on and "disk full" is not.
TEST_F(ProxyTest, ALoadThatTheEngineRejectsFailsThePull) {
  Start({.tls = true, .token_auth = false});
  tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  struct {
    es::Answer answer;
    std::string message;
  } cases[] = {
      // The engine wrote its status before it found the archive bad.
      {es::JSON(200, "{\"stream\":\"Loading layer\"}\n{\"errorDetail\":{\"message\":\"invalid tar header\"},"
                     "\"error\":\"invalid tar header\"}\n"),
       "unable to load image '" + Image("team/app") + ":1.0': invalid tar header"},
      {es::ErrorJSON(500, "disk full"), "unable to load image '" + Image("team/app") + ":1.0': 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    loads_->SetAnswer(c.answer);
    auto a = Pull("fromImage=" + Image("team/app") + "&tag=1.0");
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.body, "{\"message\":\"" + c.message + "\"}") << a.body;
  }
}

// The manifest can be fetched, so the image resolves and the upload begins; the failure comes
// while the archive is being written. That is why the message says "unable to load" and not
// "unable to pull".
TEST_F(ProxyTest, ALayerThatBreaksOffFailsTheUpload) {
  Start({.tls = true, .token_auth = false});
  auto pushed = tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  // Every attempt at the second layer fails.
  reg_->FailNext(pushed.platforms.at("linux/amd64").layer_digests[1], 404, 10);
  auto a = Pull("fromImage=" + Image("team/app") + "&tag=1.0");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.body.rfind("{\"message\":\"unable to load image '", 0), 0u) << a.body;
  // The handler waits for the archive task before it returns its error, so the task's warning is
  // already recorded when Pull comes back.
  bool warned = false;
  for (const auto& rec : log_->Records()) warned |= rec.message == "Unable to write image to the response";
  EXPECT_TRUE(warned);
}

TEST_F(ProxyTest, A503TwiceThen200IsRetried) {
  Start({.tls = true, .username = "u", .password = "p"});
  tr::PushImage(*reg_, "team/app", "1.0", {{"linux", "amd64"}});
  // Two failures are queued for the manifest, so the third attempt is the first to succeed.
  reg_->FailNext("/v2/team/app/manifests/1.0", 503, 2);
  std::atomic<bool> stop{false};
  // The client sleeps on the fake clock between attempts, and this task wakes it: whenever someone
  // waits, the clock jumps ten seconds. The wait of at most 50 ms lets the loop notice stop when
  // nobody sleeps.
  auto pusher = base::Go([&] {
    while (!stop) {
      if (clock_.BlockUntilWaiters(1, std::chrono::milliseconds(50))) clock_.Advance(std::chrono::seconds(10));
    }
  });
  base::http::Header h;
  // Here the credentials come in the auth field, in standard Base64, inside the URL-safe header
  // value.
  h.Set("X-Registry-Auth", AuthHeader(R"({"auth":")" + base::Base64Encode("u:p") + "\"}"));
  auto a = Pull("fromImage=" + Image("team/app") + "&tag=1.0", h);
  // The flag has to be set before the wait, or the task would loop forever; the wait has to
  // precede the end of the test, since the task refers to its locals.
  stop = true;
  pusher.Wait();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(loads_->Loads().size(), 1u);
}

// Compares the process's peak memory before and after the pull. A proxy that held the layer in
// memory would raise the peak by about 1048576 KiB, far above the limit of 65536 KiB.
TEST_F(ProxyTest, AOneGiBLayerStreamsThroughInConstantMemory) {
  // Plain HTTP on loopback, behind the token challenge.
  Start({.tls = false, .username = "u", .password = "p"});
  constexpr int64_t kGiB = int64_t{1} << 30;
  auto pushed = tr::PushImage(*reg_, "team/big", "1.0", {{"linux", "amd64"}}, {kGiB});
  // Taken after the push, so what the setup needed is already part of the peak, which never falls.
  int64_t before = PeakRSSKiB();
  base::http::Header h;
  h.Set("X-Registry-Auth", AuthHeader(R"({"username":"u","password":"p"})"));
  auto a = Pull("fromImage=" + Image("team/big") + "&tag=1.0", h);
  int64_t after = PeakRSSKiB();
  ASSERT_EQ(a.status, 200) << a.body;
  auto loads = loads_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  std::string d = pushed.platforms.at("linux/amd64").layer_digests[0];
  bool found = false;
  for (const auto& e : loads[0].entries) {
    if (e.name == "blobs/sha256/" + d.substr(7)) {
      found = true;
      EXPECT_EQ(e.size, kGiB);  // the proxy's client checked its digest on the way
    }
  }
  EXPECT_TRUE(found);
  // Rules out the -1 of an unreadable value, with which the difference would mean nothing.
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "peak resident memory grew by " << (after - before) << " KiB";
}

// The first URL parses and the second has a port that is no number. Construction fails as a whole,
// and the error quotes the entry that caused it, so a bad setting shows up before any pull.
TEST(ProxyConstructionTest, AnUnparsableURLFailsConstruction) {
  config::PrivateImageProxyConfig cfg{.PrivateRegistryUrls = {"reg-a:5000", "https://bad:port/"},
                                      .AllowedImageNameGlobs = "team/**"};
  auto mw = ProxyMiddleware(cfg, logs::Slog());
  ASSERT_FALSE(mw.ok());
  EXPECT_EQ(mw.error().Message().rfind("parse private registry url (https://bad:port/): ", 0), 0u)
      << mw.error().Message();
}

}  // namespace
}  // namespace agent::velkor::registry
