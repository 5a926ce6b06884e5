// The registry client against the stand-in registry: the token handshake,
// platform selection, retries of 503 answers, and which hosts may be
// reached over plain HTTP.
#include "agent/pkg/velkor/registry/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/net/dial.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "testing/registry/registry.h"

namespace agent::velkor::registry {
namespace {

namespace tr = ::testing::registry;

// Moves a fake clock on whenever something waits on it.
class ClockPusher {
 public:
  // The task starts in the body, not in the initializer list, because it reads c_ and stop_ at
  // once and both must be set by then.
  explicit ClockPusher(base::FakeClock& c) : c_(c) {
    task_ = base::Go([this] {
      while (!stop_) {
        // The 50 ms limit brings the loop back to stop_ when nothing is waiting. Ten seconds
        // outlast either retry wait: with the default delay of 1 s the longer one is 3 s plus a
        // tenth, about 3.3 s, so a single push ends it.
        if (c_.BlockUntilWaiters(1, std::chrono::milliseconds(50))) c_.Advance(std::chrono::seconds(10));
      }
    });
  }
  // Setting stop_ has to come before Wait, or the loop would not end. The task uses the clock
  // until Wait returns, so the clock must outlive this object; clock_ does, being a member of the
  // fixture.
  ~ClockPusher() {
    stop_ = true;
    task_.Wait();
  }

 private:
  base::FakeClock& c_;
  std::atomic<bool> stop_{false};
  base::Task task_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Returns null when the registry did not start. It uses EXPECT because gtest's ASSERT macros
  // return without a value and so don't compile in a function that returns one; each test
  // therefore asserts the pointer before using it.
  std::unique_ptr<tr::Registry> Start(tr::Options o) {
    auto r = tr::Registry::Start(o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Settings for a client of reg, with the login u / p that most tests give the registry. The
  // client waits on clock_, which has to be advanced by hand, so a test that expects retries also
  // needs a ClockPusher or the wait would not end.
  ClientOptions Options(const tr::Registry& reg) {
    ClientOptions o;
    o.ca_pem = reg.CAPEM();
    o.clock = &clock_;
    o.user_agent = "agent/1";
    o.credentials = Credentials{.username = "u", .password = "p"};
    return o;
  }
  base::FakeClock clock_;
};

TEST_F(ClientTest, ResolvesThePlatformOfAnIndexAfterTheTokenHandshake) {
  auto reg = Start({.tls = true, .username = "u", .password = "p"});
  ASSERT_TRUE(reg);
  auto pushed = tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}, {"linux", "arm64", "v8"}});
  // No platform must select linux/amd64, and arm64 without a variant must still find the entry
  // pushed as arm64 v8. The keys of pushed.platforms leave the variant out, so both arm64 cases
  // expect the same image.
  for (auto [platform, key] : {std::pair<std::optional<Platform>, std::string>{std::nullopt, "linux/amd64"},
                               {Platform{.os = "linux", .architecture = "arm64"}, "linux/arm64"},
                               {Platform{.os = "linux", .architecture = "arm64", .variant = "v8"}, "linux/arm64"}}) {
    // A new client each time, so every case goes through the handshake from the start.
    Client c(reg->Host(), "team/app", Options(*reg));
    auto img = c.Resolve(base::Background(), "1.0", platform);
    ASSERT_TRUE(img.ok()) << key << ": " << img.error().Message();
    const auto& want = pushed.platforms.at(key);
    EXPECT_EQ(c.scheme(), "https");
    EXPECT_EQ(img->manifest_digest, want.manifest_digest) << key;
    EXPECT_EQ(img->config, want.config) << key;
    ASSERT_EQ(img->layers.size(), want.layer_digests.size());
    for (size_t i = 0; i < img->layers.size(); ++i) EXPECT_EQ(img->layers[i].Digest, want.layer_digests[i]);
  }
  auto reqs = reg->Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request of all is a bare probe: it carries no credentials, since the registry has
  // not yet sent a challenge.
  EXPECT_EQ(reqs[0].path, "/v2/");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "");
  EXPECT_EQ(reqs[0].header.Get("User-Agent"), std::string("agent/1 ") + ProductToken);
  bool token_with_basic = false;
  for (const auto& r : reqs) {
    // The login belongs at the token endpoint alone; manifest requests must carry the token issued
    // there. Here rfind with position 0 tests for a prefix, and one token request with Basic is
    // enough to set the flag.
    if (r.path == "/token") token_with_basic |= r.header.Get("Authorization").rfind("Basic ", 0) == 0;
    if (r.path.find("/manifests/") != std::string::npos) {
      EXPECT_EQ(r.header.Get("Authorization").rfind("Bearer tok-", 0), 0u) << r.path;
    }
  }
  EXPECT_TRUE(token_with_basic);
}

// Two different failures through one client: an index that exists but lacks the platform, where
// the client makes up the message, and a tag that does not exist, where the registry's own code
// must show up in the message.
TEST_F(ClientTest, AnUnknownPlatformOrTagFails) {
  auto reg = Start({.tls = true, .token_auth = false});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  Client c(reg->Host(), "team/app", Options(*reg));
  auto img = c.Resolve(base::Background(), "1.0", Platform{.os = "linux", .architecture = "s390x"});
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(), "no matching manifest for linux/s390x in the manifest list entries");
  img = c.Resolve(base::Background(), "2.0", std::nullopt);
  ASSERT_FALSE(img.ok());
  EXPECT_NE(img.error().Message().find("404 Not Found: MANIFEST_UNKNOWN"), std::string::npos) << img.error().Message();
}

// The zero count of issued tokens shows that the failure comes from the token endpoint turning the
// login down, not from a later request.
TEST_F(ClientTest, WrongCredentialsFailTheTokenRequest) {
  auto reg = Start({.tls = true, .username = "u", .password = "p"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  auto o = Options(*reg);
  o.credentials->password = "wrong";
  Client c(reg->Host(), "team/app", o);
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_FALSE(img.ok());
  EXPECT_NE(img.error().Message().find("fetch registry token"), std::string::npos) << img.error().Message();
  EXPECT_EQ(reg->TokensIssued(), 0);
}

TEST_F(ClientTest, AnIdentityTokenIsExchangedForAnAccessToken) {
  auto reg = Start({.tls = true, .username = "u", .password = "p", .identity_token = "refresh-me"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  auto o = Options(*reg);
  // Replaces the whole struct, so that username and password are empty and the token can only have
  // been obtained with the identity token.
  o.credentials = Credentials{.identity_token = "refresh-me"};
  Client c(reg->Host(), "team/app", o);
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  // One token must serve the whole resolve, although it takes several requests.
  EXPECT_EQ(reg->TokensIssued(), 1);
}

TEST_F(ClientTest, ARegistryAnswering503TwiceIsRetriedAndSucceeds) {
  auto reg = Start({.tls = true, .username = "u", .password = "p"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  // The first two requests for the tag get 503 and the third gets through, which is just within
  // the limit of three attempts.
  reg->FailNext("/manifests/1.0", 503, 2);
  ClockPusher push(clock_);
  Client c(reg->Host(), "team/app", Options(*reg));
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  int tag_requests = 0;
  // Compares the full path, so that manifests fetched by digest and the token requests are not
  // counted: 2 failures + 1 success = 3.
  for (const auto& r : reg->Requests()) tag_requests += r.path == "/v2/team/app/manifests/1.0";
  EXPECT_EQ(tag_requests, 3);
}

TEST_F(ClientTest, ThreeFailedAttemptsEndTheRetries) {
  auto reg = Start({.tls = true, .username = "u", .password = "p"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  // One failure more than in the test above. A fourth attempt would be answered normally, so a
  // client that went on past three would succeed and break the checks below.
  reg->FailNext("/manifests/1.0", 503, 3);
  ClockPusher push(clock_);
  Client c(reg->Host(), "team/app", Options(*reg));
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_FALSE(img.ok());
  EXPECT_NE(img.error().Message().find("503"), std::string::npos) << img.error().Message();
  int tag_requests = 0;
  for (const auto& r : reg->Requests()) tag_requests += r.path == "/v2/team/app/manifests/1.0";
  EXPECT_EQ(tag_requests, 3);
}

// The client is given only a host, without a scheme, and must end up on plain HTTP by itself
// because the host is loopback.
TEST_F(ClientTest, ALoopbackPlainHTTPRegistryIsReached) {
  auto reg = Start({.tls = false, .username = "u", .password = "p"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  Client c(reg->Host(), "team/app", Options(*reg));
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(c.scheme(), "http");
}

TEST_F(ClientTest, AnotherMachineIsNeverSentPlainHTTP) {
  // Every connection lands on a plain-HTTP registry, whatever the name.
  auto reg = Start({.tls = false, .token_auth = false});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  std::string addr = reg->Host();
  base::http::TransportOptions to;
  // Ignores the address asked for and connects to the local registry. A client that fell back to
  // plain HTTP would thus get real answers and be noticed, rather than fail on an unknown name.
  to.dial = [addr](const base::Context& ctx, const std::string&, const std::string&) {
    return base::net::DialTCP(ctx, addr);
  };
  auto inner = std::make_shared<base::http::Transport>(to);
  std::mutex mu;  // guards schemes
  std::vector<std::string> schemes;
  auto o = Options(*reg);
  o.transport = base::http::MakeRoundTripper([&, inner](const base::http::RequestPtr& r) {
    {
      // The lock covers only the push, so it is not held during the network exchange.
      std::lock_guard lk(mu);
      schemes.push_back(r->url.scheme);
    }
    return inner->RoundTrip(r);
  });
  // Names that a careless loopback check could accept: one that contains "localhost", one that
  // begins with it, and a private address that is still another machine.
  for (const char* host : {"notlocalhost.example:5000", "localhost.example.com:5000", "10.0.0.8:5000"}) {
    Client c(host, "team/app", o);
    auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
    EXPECT_FALSE(img.ok()) << host;
  }
  std::lock_guard lk(mu);
  // Without this the loop below would pass even if no request had been tried.
  ASSERT_FALSE(schemes.empty());
  for (const auto& s : schemes) EXPECT_EQ(s, "https");
  EXPECT_TRUE(reg->Requests().empty());
}

// The registry is reached over HTTPS but its challenge names a token endpoint on plain HTTP at
// another host. The client must stop there, before the login leaves it.
TEST_F(ClientTest, CredentialsNeverGoToAPlainHTTPTokenEndpointOnAnotherMachine) {
  auto reg = Start({.tls = true, .username = "u", .password = "p", .realm = "http://auth.example/token"});
  ASSERT_TRUE(reg);
  tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  // A transport given in the options replaces the one built from ca_pem, so the registry's
  // authority has to be set here again.
  auto inner = std::make_shared<base::http::Transport>(base::http::TransportOptions{
      .tls = base::net::TLSConfig{.ca_pem = reg->CAPEM()}});
  std::vector<std::string> hosts;
  auto o = Options(*reg);
  o.transport = base::http::MakeRoundTripper([&, inner](const base::http::RequestPtr& r) {
    // Recorded before the host is checked, so that even a refused attempt to go outside shows up
    // in hosts.
    hosts.push_back(r->url.host);
    if (r->url.host != "127.0.0.1") return base::Result<base::http::ResponsePtr>(base::New("test: no outside hosts"));
    return inner->RoundTrip(r);
  });
  Client c(reg->Host(), "team/app", o);
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_FALSE(img.ok());
  // The exact text matters: it is the client's own refusal, not the "no outside hosts" error of
  // the transport above.
  EXPECT_EQ(img.error().Message(), "refusing to send credentials over plain http to auth.example");
  for (const auto& h : hosts) EXPECT_EQ(h, "127.0.0.1");
}

TEST_F(ClientTest, ABlobRedirectedToStorageElsewhereGoesWithoutCredentials) {
  auto reg = Start({.tls = true, .username = "u", .password = "p", .redirect_blobs = true});
  ASSERT_TRUE(reg);
  auto pushed = tr::PushImage(*reg, "team/app", "1.0", {{"linux", "amd64"}});
  Client c(reg->Host(), "team/app", Options(*reg));
  auto img = c.Resolve(base::Background(), "1.0", std::nullopt);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->config, pushed.platforms.at("linux/amd64").config);
  auto layer = c.OpenBlob(base::Background(), img->layers[0]);
  ASSERT_TRUE(layer.ok()) << layer.error().Message();
  // Reading to the end is what completes the size and digest checks; opening the layer does not
  // show that its bytes are right.
  auto all = base::ReadAll(**layer);
  (*layer)->Close().Ignore();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  int storage = 0;
  for (const auto& r : reg->Requests()) {
    if (r.path.rfind("/storage/", 0) != 0) continue;
    ++storage;
    EXPECT_EQ(r.header.Get("Authorization"), "") << r.path;
  }
  // Two blobs were fetched, the configuration during Resolve and the one layer, and each was
  // redirected once.
  EXPECT_EQ(storage, 2);
}

TEST_F(ClientTest, ABlobLongerOrShorterThanAnnouncedFails) {
  auto reg = Start({.tls = true, .token_auth = false});
  ASSERT_TRUE(reg);
  std::string d = reg->AddBlob("0123456789");
  Client c(reg->Host(), "team/app", Options(*reg));
  // The blob has 10 bytes. With 9 announced, the tenth is one too many; with 11, the stream ends
  // one short. Opening succeeds both times, because the mismatch only shows while reading.
  for (int64_t size : {int64_t{9}, int64_t{11}}) {
    auto body = c.OpenBlob(base::Background(), {.Size = size, .Digest = d});
    ASSERT_TRUE(body.ok()) << body.error().Message();
    auto all = base::ReadAll(**body);
    EXPECT_FALSE(all.ok()) << size;
    (*body)->Close().Ignore();
  }
  auto body = c.OpenBlob(base::Background(), {.Size = 10, .Digest = "sha256:" + std::string(64, '0')});
  ASSERT_FALSE(body.ok());  // no such blob
  std::string other = reg->AddBlob("abcdefghij");
  (void)other;
  // The right size with the same client: the failed reads before must not have left anything
  // behind that spoils this one.
  auto good = c.OpenBlob(base::Background(), {.Size = 10, .Digest = d});
  ASSERT_TRUE(good.ok());
  auto all = base::ReadAll(**good);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, "0123456789");
  (*good)->Close().Ignore();
}

}  // namespace
}  // namespace agent::velkor::registry
