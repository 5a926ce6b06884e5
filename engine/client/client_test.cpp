/*
 * Checks how a client is put together from its options and how it then talks to a daemon. The
 * first tests start no server: they build a client and look through ClientPeer at the protocol,
 * address, scheme and transport that the options left behind. The TransportTest cases use the
 * fixture's scripted server srv, where replies are registered first, then a client is built,
 * requests are sent and the responses are closed. Options take effect in list order, which several
 * tests rely on. ASSERT checks stand before a result is dereferenced, since a failed one holds an
 * error and no client.
 */
#include "engine/client/client.h"

#include <gtest/gtest.h>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "engine/client/fixture_test.h"
#include "engine/client/hosturl.h"
#include "engine/client/response.h"

namespace engine::client {
namespace {

TEST(NewClientWithOpts, DefaultsToTheLocalSocketAtTheDefaultVersion) {
  auto c = NewClientWithOpts();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->DaemonHost(), "unix:///var/run/velkor.sock");
  EXPECT_EQ(ClientPeer::proto(**c), "unix");
  EXPECT_EQ(ClientPeer::addr(**c), "/var/run/velkor.sock");
  EXPECT_EQ(ClientPeer::basePath(**c), "");
  EXPECT_EQ((*c)->ClientVersion(), "1.51");
  EXPECT_EQ(ClientPeer::scheme(**c), "http");
  EXPECT_FALSE(ClientPeer::manualOverride(**c));
  // The transport comes back as a pointer that can be null, so it is asserted before its options
  // are read. The dial function must be set because the default host is a unix socket, which a
  // plain TCP dial to a URL's host cannot reach.
  auto t = ClientPeer::baseTransport(**c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->options().max_idle_conns, 6);
  EXPECT_EQ(t->options().idle_conn_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(t->options().dial);
}

TEST(WithHost, SplitsTheAddressOrRefusesIt) {
  // One slash plus 103 letters makes 104 characters, the longest socket path accepted here. The
  // rows below try it as it is, and again with an "x" added, where 105 characters must be refused.
  const std::string path104 = "/" + std::string(103, 's');
  struct Case {
    // Rows that expect an error stop after err, which leaves proto, addr and basePath empty; the
    // loop never reads them for such rows.
    std::string host;
    std::string err;  // empty: accepted
    std::string proto, addr, basePath;
  } cases[] = {
      {"tcp://127.0.0.1:2375/base", "", "tcp", "127.0.0.1:2375", "/base"},
      {"tcp://[::1]:2375", "", "tcp", "[::1]:2375", ""},
      {"unix:///run/user/velkor.sock", "", "unix", "/run/user/velkor.sock", ""},
      {"unix://" + path104, "", "unix", path104, ""},
      {"unix://" + path104 + "x", "unix socket path \"" + path104 + "x\" is too long"},
      {"unix://", "unable to parse velkor host `unix://`"},
      {"/var/run/velkor.sock", "unable to parse velkor host `/var/run/velkor.sock`"},
      {"npipe:////./pipe/velkor_engine", "protocol not available"},
      {"tcp://127.0.0.1:port", "parse \"tcp://127.0.0.1:port\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    auto cli = NewClientWithOpts({WithHost(c.host)});
    // A refused host yields no client, so the row ends here after comparing the whole message;
    // going on would dereference a result that holds an error.
    if (!c.err.empty()) {
      ASSERT_FALSE(cli.ok()) << c.host;
      EXPECT_EQ(cli.error().Message(), c.err) << c.host;
      continue;
    }
    ASSERT_TRUE(cli.ok()) << c.host << ": " << cli.error().Message();
    EXPECT_EQ((*cli)->DaemonHost(), c.host);
    EXPECT_EQ(ClientPeer::proto(**cli), c.proto) << c.host;
    EXPECT_EQ(ClientPeer::addr(**cli), c.addr) << c.host;
    EXPECT_EQ(ClientPeer::basePath(**cli), c.basePath) << c.host;
  }
}

// A unix host needs its own dial function and must not go through a proxy. A tcp host is the
// reverse: no dial function, a proxy setting, and a dial timeout of ten seconds.
TEST(WithHost, PointsTheTransportAtTheAddress) {
  auto unix_cli = NewClientWithOpts({WithHost("unix:///tmp/engine.sock")});
  ASSERT_TRUE(unix_cli.ok());
  auto uo = ClientPeer::baseTransport(**unix_cli)->options();
  EXPECT_TRUE(uo.dial);
  EXPECT_FALSE(uo.proxy);

  auto tcp_cli = NewClientWithOpts({WithHost("tcp://127.0.0.1:2375")});
  ASSERT_TRUE(tcp_cli.ok());
  auto to = ClientPeer::baseTransport(**tcp_cli)->options();
  EXPECT_FALSE(to.dial);
  EXPECT_TRUE(to.proxy);
  EXPECT_EQ(to.dial_timeout, std::chrono::seconds(10));
}

// A leading "v" is dropped before the test for emptiness, so "v1.44" fixes 1.44, while "v" alone
// counts as empty and leaves the default 1.51 with no manual override.
TEST(WithVersion, FixesANonEmptyVersion) {
  struct Case {
    std::string given, want;
    bool fixed;
  } cases[] = {
      {"v1.44", "1.44", true},
      {"1.40", "1.40", true},
      {"", "1.51", false},
      {"v", "1.51", false},
  };
  for (const auto& c : cases) {
    auto cli = NewClientWithOpts({WithVersion(c.given)});
    ASSERT_TRUE(cli.ok());
    EXPECT_EQ((*cli)->ClientVersion(), c.want) << c.given;
    EXPECT_EQ(ClientPeer::manualOverride(**cli), c.fixed) << c.given;
  }
}

TEST(NewClientWithOpts, StopsAtTheFirstFailingOption) {
  bool later_applied = false;
  // Records that it ran through a captured reference. It stands after the failing host in the
  // list, so the flag stays false only if construction stops at the first error.
  Opt later = [&](Client&) -> base::Error {
    later_applied = true;
    return base::Error();
  };
  auto cli = NewClientWithOpts({WithVersion("1.40"), WithHost("nowhere"), later});
  ASSERT_FALSE(cli.ok());
  EXPECT_EQ(cli.error().Message(), "unable to parse velkor host `nowhere`");
  EXPECT_FALSE(later_applied);
}

TEST(WithHTTPClient, OtherTransportsCannotTakeAHostOrADialer) {
  // A round tripper made from a function is not a base::http::Transport, so there are no dial
  // settings on it for an option to change. The function is there just to fill the slot.
  auto custom = std::make_shared<base::http::Client>(base::http::MakeRoundTripper(
      [](const base::http::RequestPtr&) -> base::Result<base::http::ResponsePtr> { return base::New("unused"); }));
  auto host = NewClientWithOpts({WithHTTPClient(custom), WithHost("tcp://127.0.0.1:2375")});
  ASSERT_FALSE(host.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix. The rest names the transport's type, of which just the part "RoundTripper"
  // is checked.
  EXPECT_EQ(host.error().Message().rfind("cannot apply host to transport: ", 0), 0u) << host.error().Message();
  EXPECT_NE(host.error().Message().find("RoundTripper"), std::string::npos) << host.error().Message();

  auto dial = NewClientWithOpts({WithHTTPClient(custom), WithDialContext(base::net::DefaultDialer())});
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().Message().rfind("cannot apply dialer to transport: ", 0), 0u) << dial.error().Message();

  // A client with no transport of its own would share the process-wide
  // default; it is refused rather than changed for everyone.
  auto none = NewClientWithOpts({WithHTTPClient(std::make_shared<base::http::Client>()), WithHost("tcp://a:1")});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "cannot apply host to transport: <nil>");

  // A null client is ignored.
  EXPECT_TRUE(NewClientWithOpts({WithHTTPClient(nullptr), WithHost("tcp://a:1")}).ok());
}

TEST(NewClientWithOpts, SpeaksHTTPSOnlyWhenTheTransportCarriesTLSSettings) {
  base::http::TransportOptions o;
  // An empty TLS configuration is enough: its presence, not its content, turns the scheme to
  // https.
  o.tls = base::net::TLSConfig{};
  auto tls = std::make_shared<base::http::Client>(std::make_shared<base::http::Transport>(o));
  auto cli = NewClientWithOpts({WithHTTPClient(tls), WithHost("tcp://127.0.0.1:2376")});
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  EXPECT_EQ(ClientPeer::scheme(**cli), "https");
  // The transport was given no dial function and the tcp host adds none, so there is no dialer to
  // hand out, while the TLS settings can still be read back.
  EXPECT_FALSE((*cli)->dialerFromTransport());
  EXPECT_TRUE((*cli)->tlsConfig());
}

TEST(Client, HTTPClientIsACopy) {
  auto cli = NewClientWithOpts({WithTimeout(std::chrono::seconds(30))});
  ASSERT_TRUE(cli.ok());
  base::http::Client copy = (*cli)->HTTPClient();
  EXPECT_EQ(copy.timeout, std::chrono::seconds(30));
  // The copy is shallow: both clients point to the same transport, so a change made to the
  // transport through the copy would reach the client. The timeout is a plain value, and setting
  // it to 1s leaves the client at 30s.
  EXPECT_EQ(copy.transport, ClientPeer::baseTransport(**cli));
  copy.timeout = std::chrono::seconds(1);
  EXPECT_EQ(ClientPeer::timeout(**cli), std::chrono::seconds(30));
}

// The second call discards the first call's map instead of merging with it, so "A" is gone and
// just "B" remains.
TEST(Client, WithHTTPHeadersReplacesEarlierHeaders) {
  auto cli = NewClientWithOpts({WithHTTPHeaders({{"A", "1"}}), WithHTTPHeaders({{"B", "2"}})});
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(ClientPeer::headers(**cli), (std::map<std::string, std::string>{{"B", "2"}}));
}

// Adds nothing to EngineTest; the separate name gives these tests a suite of their own to
// instantiate.
class TransportTest : public EngineTest {};
// Runs each TEST_P of the suite twice, once with true and once with false, and ListenerName
// supplies the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Listeners, TransportTest, ::testing::Values(true, false), ListenerName);

TEST_P(TransportTest, CloseDropsIdleConnectionsAndTheClientStaysUsable) {
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto cli = NewClient();
  // The second pass is the point: it sends a request through a client that has already been closed
  // once. The response is closed before Close, so that its connection is no longer in use by then.
  for (int i = 0; i < 2; ++i) {
    auto r = cli->get(base::Background(), "/info", {});
    ASSERT_FALSE(r.err) << r.err.Message();
    ensureReaderClosed(r.resp);
    EXPECT_FALSE(cli->Close());
  }
}

TEST_P(TransportTest, ARedirectIsTheAnswerOfAGetAndAnErrorForAnythingElse) {
  engineserver::Answer moved = engineserver::Status(302);
  moved.header.Set("Location", "/elsewhere");
  // The empty method makes this reply serve both the GET and the POST below. "/elsewhere" gets a
  // good answer too, so a redirect that was followed by mistake would succeed and show up in the
  // recorded requests.
  srv->Reply("", "/containers/json", moved);
  srv->Reply("", "/elsewhere", engineserver::JSON(200, "{}"));
  auto cli = NewClient();

  auto get = cli->get(base::Background(), "/containers/json", {});
  EXPECT_FALSE(get.err) << get.err.Message();
  ASSERT_TRUE(get.resp);
  EXPECT_EQ(get.resp->status, 302);
  ensureReaderClosed(get.resp);

  auto post = cli->postRaw(base::Background(), "/containers/json", {}, nullptr);
  ASSERT_TRUE(post.err);
  EXPECT_FALSE(post.resp);
  // One error has to satisfy both checks: it wraps the redirect sentinel, and it also counts as a
  // failed connection. Its message names the redirect's target, not the path that was posted to.
  EXPECT_TRUE(base::Is(post.err, ErrRedirect()));
  EXPECT_TRUE(IsErrConnectionFailed(post.err));
  EXPECT_EQ(post.err.Message(), "error during connect: Post \"/elsewhere\": unexpected redirect in response");
  EXPECT_TRUE(srv->RequestsTo("/elsewhere").empty());
}

TEST_P(TransportTest, WithHostPreparesTheTransportOfAGivenHTTPClient) {
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  auto given = std::make_shared<base::http::Client>(std::make_shared<base::http::Transport>());
  auto c = NewClientWithOpts({WithHTTPClient(given), WithHost(srv->Host())});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The transport is the very object the caller passed in, so WithHost sets it up in place and the
  // caller's own client sees the change. The request below then shows that it reaches the
  // listener.
  EXPECT_EQ(ClientPeer::baseTransport(**c), given->transport);
  auto r = (*c)->get(base::Background(), "/info", {});
  EXPECT_FALSE(r.err) << r.err.Message();
  ensureReaderClosed(r.resp);
}

TEST_P(TransportTest, DialerReachesTheEngineSocket) {
  srv->Reply("GET", "/_ping", engineserver::PingOK("1.51"));
  auto cli = NewClient();
  auto conn = cli->Dialer()(base::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The raw connection has no HTTP layer, so the request is written by hand. "Connection: close"
  // makes the server end the stream after its answer; without it ReadAll could wait for an end
  // that does not come.
  ASSERT_TRUE((*conn)->Write("GET /_ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
  auto answer = base::ReadAll(**conn);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  (*conn)->Close().Ignore();
}

TEST_P(TransportTest, WithDialContextDialsEveryConnectionWithTheClientsAddress) {
  srv->Reply("GET", "/info", engineserver::JSON(200, "{}"));
  // Guards dialed, because the transport may call the dialer from a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> dialed;
  const std::string real = srv->Address();
  const bool unix_socket = srv->unix_socket();
  auto dial = [&, real, unix_socket](const base::Context& ctx, const std::string& network,
                                     const std::string& address) {
    {
      std::lock_guard<std::mutex> lk(mu);
      dialed.emplace_back(network, address);
    }
    // Ignores the address it was asked for and connects to the real listener. In the unix case the
    // client's host names a socket that does not exist, so the request can succeed only through
    // this function.
    return base::net::Dial(ctx, unix_socket ? "unix" : "tcp", real);
  };
  // A host the client names but that is reached only through the dialer.
  std::string host = unix_socket ? "unix:///nonexistent/engine.sock" : srv->Host();
  // WithDialContext comes after WithHost because a host sets up the transport's dialing itself; in
  // this order the given dialer is the one that stays.
  auto c = NewClientWithOpts({WithHost(host), WithDialContext(dial)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = (*c)->get(base::Background(), "/info", {});
  ASSERT_FALSE(r.err) << r.err.Message();
  ensureReaderClosed(r.resp);
  auto raw = (*c)->Dialer()(base::Background());
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  (*raw)->Close().Ignore();

  // The raw dial was made last, so its entry is at the back of the list; in the unix case that is
  // "unix" with "/nonexistent/engine.sock".
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(dialed.empty());
  // The transport dials ("tcp", host:port) for every URL; the raw dialer
  // hands over the client's own protocol and address.
  EXPECT_EQ(dialed.back(), (std::pair<std::string, std::string>{ClientPeer::proto(**c), ClientPeer::addr(**c)}));
}

}  // namespace
}  // namespace engine::client
