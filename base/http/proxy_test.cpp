/*
 * Tests proxy choice first as a pure function of a ProxyConfig and a URL, then end to end through
 * a Transport. The end-to-end tests run a RecordingProxy, which logs the method and target of each
 * request, so a test can tell from the answer and the log which way a request went. Plain requests
 * are answered by the proxy itself, while CONNECT makes it relay bytes to a real TLS server. Fetch
 * runs one GET and folds failures into the returned text.
 */
#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/http/client.h"
#include "testing/httptest/testserver.h"
#include "base/net/dial.h"
#include "base/net/testcert.h"
#include "base/net/tls.h"
#include "base/task.h"

namespace base::http {
namespace {

using ::testing::httptest::TestServer;

// Each row sets the three proxy values by hand rather than through the environment, so the result
// does not depend on the machine's own variables.
TEST(ProxyConfig, ChoosesByTheEnvironmentRules) {
  struct Case {
    ProxyConfig cfg;
    std::string url;
    std::string want;  // "" for no proxy
  };
  const std::string p = "http://proxy.test:3128";
  const std::vector<Case> cases = {
      {{p, "", ""}, "http://example.com/x", p},
      {{p, "", ""}, "https://example.com/x", ""},                        // https uses HTTPS_PROXY
      {{"", "https://sec.test:8443", ""}, "https://example.com/", "https://sec.test:8443"},
      {{"proxy.test:3128", "", ""}, "http://example.com/", p},           // no scheme means http
      {{p, "", ""}, "http://localhost:8080/", ""},                       // never for the local host
      {{p, "", ""}, "http://127.0.0.1/", ""},
      {{p, "", ""}, "http://127.9.9.9:80/", ""},
      {{p, "", ""}, "http://[::1]:80/", ""},
      {{p, "", "*"}, "http://example.com/", ""},
      {{p, "", "example.com"}, "http://example.com/", ""},
      {{p, "", "example.com"}, "http://api.example.com/", ""},          // subdomains too
      {{p, "", "example.com"}, "http://notexample.com/", p},
      {{p, "", ".example.com"}, "http://example.com/", p},              // a leading dot: subdomains only
      {{p, "", ".example.com"}, "http://a.example.com/", ""},
      {{p, "", "*.example.com"}, "http://a.example.com/", ""},
      {{p, "", "example.com:8080"}, "http://example.com:8080/", ""},    // with a port: that port only
      {{p, "", "example.com:8080"}, "http://example.com/", p},
      {{p, "", "10.0.0.0/8"}, "http://10.1.2.3/", ""},
      {{p, "", "10.0.0.0/8"}, "http://11.1.2.3/", p},
      {{p, "", "192.168.1.5"}, "http://192.168.1.5:9000/", ""},
      {{p, "", " foo.test , EXAMPLE.com "}, "http://example.com/", ""},  // trimmed, any case
      {{p, "", ""}, "http://EXAMPLE.com/", p},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    auto got = c.cfg.ProxyFor(*u);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
    // An empty optional is turned into "", the same mark the table uses for a direct connection.
    EXPECT_EQ(*got ? (*got)->String() : "", c.want) << c.url << " no_proxy=" << c.cfg.no_proxy;
  }
  // The same URL gives a proxy in the first row; with cgi set the result must be an error, not a
  // silent direct connection.
  ProxyConfig cgi{p, "", "", true};
  EXPECT_FALSE(cgi.ProxyFor(*url::Parse("http://example.com/")).ok());
}

// A proxy that records what it was asked and answers plain requests
// itself; CONNECT opens a tunnel to the named address.
struct RecordingProxy {
  // Guards seen: the handler appends to it while serving, and the test reads it through Seen,
  // which returns a copy taken under the lock.
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD target"
  std::unique_ptr<TestServer> srv;

  RecordingProxy() {
    // The handler keeps a pointer to this object, so the object must stay in place while the
    // server runs; the mutex member already rules out copying and moving.
    auto s = TestServer::StartTCP(MakeHandler([this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(r.method + " " + r.request_uri);
      }
      if (r.method != "CONNECT") {
        w.Write("from proxy for " + r.host).error().Ignore();
        return;
      }
      // For CONNECT the request target is the "host:port" to reach. Dialing comes before Hijack
      // because a failed dial is answered with a 502, and the writer refuses to write once the
      // connection is hijacked.
      auto up = net::DialTCP(r.ctx, r.request_uri);
      if (!up) {
        w.WriteHeader(502);
        return;
      }
      auto down = w.Hijack();
      if (!down) return;
      (*down)->Write("HTTP/1.1 200 Connection established\r\n\r\n").error().Ignore();
      net::StreamPtr a = *down, b = *up;
      // Each direction needs its own copy loop, as either side may send at any time. This task
      // carries client to server, the handler itself server to client. The streams are captured as
      // shared pointers by value, so they stay alive for the task.
      Task t = Go([a, b] {
        Copy(*b, *a).error().Ignore();
        // Half-closing passes the end of the client's data on to the server, while the server's
        // answer can still flow back.
        b->CloseWrite().Ignore();
      });
      Copy(*a, *b).error().Ignore();
      a->CloseWrite().Ignore();
      // Both directions must be done before the closes below, or bytes still on their way to the
      // server could be cut off.
      t.Wait();
      a->Close().Ignore();
      b->Close().Ignore();
    }));
    EXPECT_TRUE(s.ok());
    srv = std::move(*s);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
};

// A failed round trip or body read comes back as "error: ..." text, so one comparison in the test
// shows either the body or the reason.
std::string Fetch(Transport& t, const std::string& url) {
  auto req = NewRequest(Background(), "GET", url);
  EXPECT_TRUE(req.ok());
  auto resp = t.RoundTrip(*req);
  if (!resp) return "error: " + resp.error().Message();
  auto body = ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  return body.ok() ? *body : "error: " + body.error().Message();
}

// Names under .invalid do not resolve, so the answer can come only from the proxy. The log must
// show the whole URL as the target, since that is how the proxy learns which server is meant.
TEST(Proxy, PlainHTTPGoesThroughTheProxyInAbsoluteForm) {
  RecordingProxy proxy;
  TransportOptions o;
  o.proxy = ProxyFromConfig({proxy.srv->URL(), "", ""});
  Transport t(o);
  EXPECT_EQ(Fetch(t, "http://engine.invalid:2375/v1.44/info?x=1"), "from proxy for engine.invalid:2375");
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{"GET http://engine.invalid:2375/v1.44/info?x=1"}));
}

TEST(Proxy, NeverUsedForLoopbackOrACallersDialer) {
  RecordingProxy proxy;
  auto answer = [](std::string text) {
    return MakeHandler([text](ResponseWriter& w, Request&) { w.Write(text).error().Ignore(); });
  };
  auto direct = TestServer::StartTCP(answer("direct"));
  auto local = TestServer::StartUnix(answer("unix"));
  ASSERT_TRUE(direct.ok() && local.ok());

  TransportOptions tcp;
  // The proxy is set for both schemes with an empty NO_PROXY, so nothing but the loopback rule can
  // make this fetch go direct.
  tcp.proxy = ProxyFromConfig({proxy.srv->URL(), proxy.srv->URL(), ""});
  Transport t(tcp);
  EXPECT_EQ(Fetch(t, (*direct)->URL() + "/"), "direct");

  // A unix socket is reached through the caller's dialer: no proxy even
  // for a host name that would use one over TCP.
  TransportOptions ux = (*local)->NewTransport()->options();
  // ProxyURL names the proxy for every host, so the options' own dialer has to be what keeps it
  // out of use here.
  ux.proxy = ProxyURL(*url::Parse(proxy.srv->URL()));
  Transport u(ux);
  EXPECT_EQ(Fetch(u, "http://engine.invalid/v1.44/info"), "unix");
  EXPECT_TRUE(proxy.Seen().empty());
}

// Accepts TCP connections and serves TLS on them.
class TLSListener : public net::Listener {
 public:
  TLSListener(net::ListenerPtr inner, net::TestCert cert) : inner_(std::move(inner)), cert_(std::move(cert)) {}
  // A connection that ServerTLS fails on is dropped and the next one awaited; just an error from
  // the inner listener ends the loop, so one bad client does not stop the server.
  Result<net::StreamPtr> Accept(const Context& ctx) override {
    for (;;) {
      auto s = inner_->Accept(ctx);
      if (!s) return s.error();
      auto t = net::ServerTLS(*s, cert_.cert_pem, cert_.key_pem);
      if (t) return t;
    }
  }
  Error Close() override { return inner_->Close(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  net::ListenerPtr inner_;
  net::TestCert cert_;
};

// The client reaches a TLS server on the local host through the proxy. ProxyURL is needed for
// that, because a ProxyConfig would send a localhost request direct.
TEST(Proxy, HTTPSTunnelsWithConnectThenTLS) {
  RecordingProxy proxy;
  auto ca = net::TestCA::New();
  ASSERT_TRUE(ca.ok());
  auto leaf = ca->Issue({"localhost"});
  ASSERT_TRUE(leaf.ok());
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto secure = TestServer::Start(MakeHandler([](ResponseWriter& w, Request& r) {
                                    w.Write("secure " + r.url.path).error().Ignore();
                                  }),
                                  std::make_shared<TLSListener>(*l, *leaf), false);
  std::string port = secure->Address().substr(secure->Address().rfind(':') + 1);

  TransportOptions o;
  o.proxy = ProxyURL(*url::Parse(proxy.srv->URL()));
  net::TLSConfig tls;
  // The leaf was issued by this test CA for "localhost", so the URL must use that name and the
  // client must be given the CA.
  tls.ca_pem = ca->cert_pem();
  o.tls = tls;
  Transport t(o);
  EXPECT_EQ(Fetch(t, "https://localhost:" + port + "/v2/"), "secure /v2/");
  // The proxy sees the CONNECT and nothing of the GET or its path, which travel encrypted inside
  // the tunnel.
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{"CONNECT localhost:" + port}));
}

}  // namespace
}  // namespace base::http
