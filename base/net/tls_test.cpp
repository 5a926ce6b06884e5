/*
 * Runs real handshakes between both ends of a connection inside one process. Most tests start a
 * Server, whose task accepts one connection and sends the handshake's outcome over a channel,
 * while the test itself dials; others join the two ends of a StreamPair directly. The certificates
 * are made once and shared, and differ just enough to separate a wrong name from a wrong issuer.
 * Waits on helper tasks are bounded, so a deadlock shows up as a failed expectation, and the
 * helpers are joined before a test ends.
 */
#include "base/net/tls.h"
#include "base/liblog.h"

#include <gtest/gtest.h>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"
#include "base/net/testcert.h"
#include "base/task.h"

namespace base::net {
namespace {

constexpr Duration kHang = std::chrono::seconds(10);

// Returns nullopt both when kHang passes and when the channel is closed, so a caller that must
// tell them apart has to check Closed() itself, as Join does.
template <typename T>
std::optional<T> RecvWithin(const Chan<T>& ch) {
  std::optional<T> got;
  Select(OnRecv(ch, [&](std::optional<T> v) { got = std::move(v); }), OnRecv(RealClock().After(kHang)));
  return got;
}

// Waits, bounded, for tasks a test started that hold TLS streams: one that
// outlives the test frees its stream while the process's exit tears the
// TLS library down.
void Join(const Task& t) {
  if (t.Done().is_nil()) return;
  (void)RecvWithin(t.Done());
  // The receive above gives nullopt either way; only a closed channel shows that the task ended.
  EXPECT_TRUE(t.Done().Closed()) << "a test task hangs";
}

// Joining in the destructor also covers a failed ASSERT, which returns from the test early.
// Declare it after the locals its tasks point to: destruction runs in reverse, so the tasks end
// before those locals go.
class Tasks {
 public:
  ~Tasks() {
    for (const Task& t : tasks_) Join(t);
  }
  void Go(std::function<void()> fn) { tasks_.push_back(base::Go(std::move(fn))); }

 private:
  std::vector<Task> tasks_;
};

// Made once: key generation is the slow part of these tests.
struct PKI {
  TestCA ca;
  TestCert server;   // localhost and 127.0.0.1, issued by ca
  TestCert client;   // issued by ca
  TestCA other_ca;   // trusted by nobody
  TestCert stranger; // localhost, issued by other_ca
};

// Built on first use. The lambda checks with EXPECT because ASSERT needs a function returning
// void.
const PKI& Certs() {
  static const PKI pki = [] {
    auto ca = TestCA::New("test root");
    auto other = TestCA::New("other root");
    EXPECT_TRUE(ca.ok() && other.ok());
    // Both names are included so that one certificate serves tests that verify the host name and
    // tests that verify the address.
    auto server = ca->Issue({"localhost", "127.0.0.1"});
    auto client = ca->Issue({"client.test"});
    // Carries the same names as server, so a refusal of it comes down to its issuer and not to a
    // name mismatch.
    auto stranger = other->Issue({"localhost", "127.0.0.1"});
    EXPECT_TRUE(server.ok() && client.ok() && stranger.ok());
    return PKI{*ca, *server, *client, *other, *stranger};
  }();
  return pki;
}

TLSServerConfig ServerConfig(const TestCert& cert = Certs().server) {
  TLSServerConfig cfg;
  cfg.cert_pem = cert.cert_pem;
  cfg.key_pem = cert.key_pem;
  return cfg;
}

// Trusts the test root in addition to the system roots. The name is a parameter so a test can ask
// for one the certificate lacks.
TLSConfig TrustingConfig(const std::string& name = "localhost") {
  TLSConfig cfg;
  cfg.server_name = name;
  cfg.ca_pem = Certs().ca.cert_pem();
  return cfg;
}

// The outcome of one handshake: on failure s is null and err is set, on success err is empty.
struct Side {
  StreamPtr s;
  Error err;
};

// A loopback listener whose first connection gets a server handshake.
class Server {
 public:
  // The channel holds one value, so the task can deliver its outcome and finish even if the test
  // never calls Wait.
  explicit Server(TLSServerConfig cfg) : done_(MakeChan<Side>(1)) {
    // Port 0 lets the system pick a free port, which Address then reports. Listening starts before
    // the constructor returns, so a test can dial at once.
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = *l;
    // Captures copies rather than this, so the task does not touch the Server's members.
    task_ = Go([l = l_, cfg = std::move(cfg), done = done_] {
      auto raw = l->Accept(Background());
      if (!raw) {
        done.Send(Side{nullptr, raw.error()}).Ignore();
        return;
      }
      auto s = ServerTLS(Background(), *raw, cfg);
      done.Send(s.ok() ? Side{*s, Error()} : Side{nullptr, s.error()}).Ignore();
    });
  }
  ~Server() {
    // Must come before Join: if no client ever connected, the task is still in Accept, which has
    // no deadline of its own, and closing the listener is what ends it.
    l_->Close().Ignore();
    Join(task_);
  }
  std::string Address() const { return l_->Address(); }
  // Call at most once per Server: a single outcome is sent, so a second call would wait out kHang
  // and fail.
  Side Wait() {
    auto got = RecvWithin(done_);
    EXPECT_TRUE(got.has_value()) << "server handshake hangs";
    return got ? *got : Side{};
  }

 private:
  ListenerPtr l_;
  Chan<Side> done_;
  Task task_;
};

std::string ReadN(Stream& s, size_t n) {
  std::string out(n, '\0');
  // Blocks until n bytes have arrived, so n must not exceed what the peer sends on an open stream.
  Error e = ReadFull(s, out.data(), n);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

TEST(TLS, HandshakeAndDataBothWaysWithTheTestCA) {
  // The name checked may be a host name or the address itself.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    Server srv(ServerConfig());
    auto c = DialTLS(Background(), srv.Address(), TrustingConfig(name));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    Side s = srv.Wait();
    ASSERT_FALSE(s.err) << s.err.Message();

    ASSERT_TRUE((*c)->Write("hello over tls").ok());
    EXPECT_EQ(ReadN(*s.s, 14), "hello over tls");
    ASSERT_TRUE(s.s->Write("and back").ok());
    EXPECT_EQ(ReadN(**c, 8), "and back");

    auto* t = dynamic_cast<TLSStream*>(c->get());
    ASSERT_NE(t, nullptr);
    // Matches at position 0 only, a starts-with test that accepts 1.2 and 1.3 alike.
    EXPECT_EQ(t->Version().rfind("TLSv1.", 0), 0u) << t->Version();
    EXPECT_EQ((*c)->RemoteAddress(), srv.Address());
  }
}

TEST(TLS, AMalformedAuthorityBlockIsSkippedAndTheRestTrusted) {
  // A broken entry ahead of the test CA in the bundle must not hide it.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  std::vector<std::string> warnings;
  std::mutex mu;  // guards warnings
  // The logger is global and refers to locals of this test, so it is reset right after the dial,
  // before an ASSERT can return. The lock is there because the server's task may log as well.
  SetLibraryLogger([&](LogLevel l, std::string_view msg, const std::vector<LogField>&) {
    std::lock_guard lock(mu);
    if (l == LogLevel::Warn) warnings.emplace_back(msg);
  });
  Server srv(ServerConfig());
  TLSConfig cfg = TrustingConfig();
  // The broken block goes first: a loader that stopped at the first failure would never reach the
  // test root.
  cfg.ca_pem = broken + cfg.ca_pem;
  auto c = DialTLS(Background(), srv.Address(), cfg);
  SetLibraryLogger(nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(srv.Wait().err);
  std::lock_guard lock(mu);
  // Exactly one warning: the bad block is reported once and the good one not at all.
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to decode PEM block"});

  // Nothing usable at all is still an error.
  TLSConfig only_broken = TrustingConfig();
  // With no block decoded, the count in AddCerts stays at zero and the dial fails even though
  // system roots are available.
  only_broken.ca_pem = broken;
  Server srv2(ServerConfig());
  auto c2 = DialTLS(Background(), srv2.Address(), only_broken);
  ASSERT_FALSE(c2.ok());
  EXPECT_NE(c2.error().Message().find("no certificate in ca_pem"), std::string::npos) << c2.error().Message();
}

struct RefusedCase {
  const char* what;
  TestCert server_cert;
  TLSConfig client;
  std::vector<const char*> texts;  // each must appear in the error
};

// The first two cases have a trusted issuer and a wrong name, the last two a right name and an
// untrusted issuer, so both checks are shown to work independently.
TEST(TLS, RefusesPeersThatDoNotVerify) {
  // No ca_pem: the system roots do not include the test root, so the chain cannot be completed.
  TLSConfig system_roots_only;  // verification on by default
  system_roots_only.server_name = "localhost";
  const RefusedCase cases[] = {
      {"certificate for another host", Certs().server, TrustingConfig("wrong.test"),
       {"certificate verify failed", "hostname mismatch"}},
      {"certificate for another address", Certs().server, TrustingConfig("127.0.0.2"),
       {"certificate verify failed", "IP address mismatch"}},
      {"untrusted authority", Certs().server, system_roots_only,
       {"certificate verify failed", "unable to get local issuer certificate"}},
      {"authority other than the trusted one", Certs().stranger, TrustingConfig(),
       {"certificate verify failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server srv(ServerConfig(c.server_cert));
    auto r = DialTLS(Background(), srv.Address(), c.client);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsKind(r.error(), kTLSHandshakeError));
    EXPECT_EQ(r.error().Message().rfind("tls handshake: ", 0), 0u) << r.error().Message();
    for (const char* t : c.texts) EXPECT_NE(r.error().Message().find(t), std::string::npos) << r.error().Message();
    // The server learns of the refusal too, not a hang.
    EXPECT_TRUE(srv.Wait().err);
  }
}

TEST(TLS, InsecureSkipVerifyAcceptsAnyCertificate) {
  // The same certificate is refused in the test above when verification is on.
  Server srv(ServerConfig(Certs().stranger));
  TLSConfig cfg;
  cfg.insecure_skip_verify = true;
  auto c = DialTLS(Background(), srv.Address(), cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE(srv.Wait().err);
}

TEST(TLS, NeedsANameUnlessVerificationIsOff) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.ok());
  TLSConfig cfg;  // no server_name
  // Calls ClientTLS directly, since DialTLS would fill the empty name from the address.
  auto r = ClientTLS(Background(), pair->first, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("server_name"), std::string::npos) << r.error().Message();
  // The raw stream was closed with the failure.
  char ch;
  // End of file at the other end of the pair shows that the failed call closed its stream.
  EXPECT_TRUE(Is(pair->second->Read(&ch, 1).error(), ErrEOF()));
}

TEST(TLS, NegotiatesALPN) {
  TLSServerConfig scfg = ServerConfig();
  // The server prefers h2, but the client offers only http/1.1, so the choice falls to the second
  // entry. Both ends must report the same result.
  scfg.alpn = {"h2", "http/1.1"};
  Server srv(scfg);
  TLSConfig cfg = TrustingConfig();
  cfg.alpn = {"http/1.1"};
  auto c = DialTLS(Background(), srv.Address(), cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Side s = srv.Wait();
  ASSERT_FALSE(s.err);
  EXPECT_EQ(dynamic_cast<TLSStream&>(**c).NegotiatedProtocol(), "http/1.1");
  EXPECT_EQ(dynamic_cast<TLSStream&>(*s.s).NegotiatedProtocol(), "http/1.1");
}

TEST(TLS, PresentsAClientCertificateWhenAsked) {
  TLSServerConfig scfg = ServerConfig();
  // The server's certificate and the client's come from the same root, so one authority serves
  // both directions.
  scfg.client_ca_pem = Certs().ca.cert_pem();
  {
    Server srv(scfg);
    TLSConfig cfg = TrustingConfig();
    cfg.cert_pem = Certs().client.cert_pem;
    cfg.key_pem = Certs().client.key_pem;
    auto c = DialTLS(Background(), srv.Address(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    Side s = srv.Wait();
    ASSERT_FALSE(s.err) << s.err.Message();
    // TLS 1.3 reports a refused client certificate only on the first read,
    // so exchange data to be sure it was accepted.
    ASSERT_TRUE((*c)->Write("x").ok());
    EXPECT_EQ(ReadN(*s.s, 1), "x");
  }
  {
    // The same server settings, but the client presents nothing; the server's handshake must fail.
    Server srv(scfg);
    auto c = DialTLS(Background(), srv.Address(), TrustingConfig());
    Side s = srv.Wait();
    ASSERT_TRUE(s.err);
    EXPECT_TRUE(IsKind(s.err, kTLSHandshakeError));
    // Under TLS 1.3 the client may finish its handshake before the server rejects it, so the dial
    // can succeed; the refusal then has to show up on the first read. Under TLS 1.2 the dial
    // itself fails.
    if (c.ok()) {
      char ch;
      auto r = (*c)->Read(&ch, 1);
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST(TLS, CloseWriteSendsEOFWhileTheOtherWayGoesOn) {
  Server srv(ServerConfig());
  auto c = DialTLS(Background(), srv.Address(), TrustingConfig());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Side s = srv.Wait();
  ASSERT_FALSE(s.err);
  ASSERT_TRUE((*c)->Write("request").ok());
  ASSERT_FALSE((*c)->CloseWrite());
  // ReadAll returns only at end of file, so its success shows that the client's half-close
  // arrived. The response that follows proves the opposite direction is still open.
  auto got = ReadAll(*s.s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "request");
  ASSERT_TRUE(s.s->Write("response").ok());
  EXPECT_EQ(ReadN(**c, 8), "response");
}

TEST(TLS, ReadsAndWritesRunAtOnceOnBothSides) {
  Server srv(ServerConfig());
  auto c = DialTLS(Background(), srv.Address(), TrustingConfig());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Side s = srv.Wait();
  ASSERT_FALSE(s.err);
  // Both sides send more than the socket buffers hold before reading: this
  // only finishes when a blocked write does not hold up the read.
  const std::string a_data(4 << 20, 'a'), b_data(4 << 20, 'b');
  // Room for both results, so the senders can finish even if the test has already returned after a
  // failed ASSERT.
  auto got = MakeChan<std::string>(2);
  Tasks tasks;
  // Each side reads what the other writes: the client expects b_data, the server a_data. The
  // init-captures copy the stream pointers, which keeps the streams alive for the tasks.
  for (auto [reader, expect] : {std::pair{*c, &b_data}, std::pair{s.s, &a_data}}) {
    tasks.Go([reader = reader, n = expect->size(), got] {
      std::string buf(n, '\0');
      Error e = ReadFull(*reader, buf.data(), n);
      // A read error is sent as text in place of the data, so it fails the comparison below and
      // appears in the output.
      got.Send(e ? e.Message() : buf).Ignore();
    });
  }
  auto wrote = MakeChan<Error>(2);
  for (auto [writer, data] : {std::pair{*c, &a_data}, std::pair{s.s, &b_data}}) {
    // Here data is a pointer to a string of the test, valid because tasks is destroyed, and so
    // joined, before the strings.
    tasks.Go([writer = writer, data = data, wrote] {
      auto w = writer->Write(*data);
      wrote.Send(w.ok() ? Error() : w.error()).Ignore();
    });
  }
  for (int i = 0; i < 2; ++i) {
    auto w = RecvWithin(wrote);
    ASSERT_TRUE(w.has_value()) << "writes deadlocked";
    EXPECT_FALSE(*w) << w->Message();
  }
  for (int i = 0; i < 2; ++i) {
    auto r = RecvWithin(got);
    ASSERT_TRUE(r.has_value()) << "reads deadlocked";
    // The two readers finish in either order, so each result is compared with both payloads.
    // Printing 100 characters keeps a failure from dumping 4 MiB.
    EXPECT_TRUE(*r == a_data || *r == b_data) << r->substr(0, 100);
  }
}

TEST(TLS, CloseWakesABlockedRead) {
  Server srv(ServerConfig());
  auto c = DialTLS(Background(), srv.Address(), TrustingConfig());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Side s = srv.Wait();
  ASSERT_FALSE(s.err);
  auto done = MakeChan<Error>(1);
  StreamPtr cs = *c;
  Tasks tasks;
  tasks.Go([cs, done] {
    char buf[8];
    auto r = cs->Read(buf, sizeof buf);
    // The server sends nothing, so a successful read is itself wrong; it becomes an error that is
    // not ErrClosed.
    done.Send(r.ok() ? New("read returned data") : r.error()).Ignore();
  });
  // Nothing waits for the reader to block first, so Close may come before or during the Read;
  // ErrClosed is required in both orders.
  ASSERT_FALSE((*c)->Close());
  auto err = RecvWithin(done);
  ASSERT_TRUE(err.has_value()) << "Read still blocked after Close";
  EXPECT_TRUE(Is(*err, ErrClosed())) << err->Message();
  // A second Close must succeed as well.
  EXPECT_FALSE((*c)->Close());
}

TEST(TLS, HandshakeStopsAtTheDeadline) {
  // A peer that accepts the connection and never answers.
  auto pair = StreamPair();
  ASSERT_TRUE(pair.ok());
  // The silent end stays open in pair for the whole test; if it were closed, the handshake would
  // fail with end of file instead of the deadline.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto r = ClientTLS(ctx, pair->first, TrustingConfig());
  cancel();
  ASSERT_FALSE(r.ok());
  // The error must match both ways: as the context's own error and as a handshake failure.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_TRUE(IsKind(r.error(), kTLSHandshakeError));
}

TEST(TLS, RunsOverAnyStream) {
  // A socketpair stands in for a tunnel: nothing here is a TCP socket.
  auto pair = StreamPair();
  ASSERT_TRUE(pair.ok());
  auto server = MakeChan<Side>(1);
  StreamPtr raw_server = pair->second;
  Tasks tasks;
  // Each handshake waits for messages from the other, so run one after the other on a single task
  // they would never finish.
  tasks.Go([raw_server, server] {
    auto s = ServerTLS(raw_server, Certs().server.cert_pem, Certs().server.key_pem);
    server.Send(s.ok() ? Side{*s, Error()} : Side{nullptr, s.error()}).Ignore();
  });
  auto c = ClientTLS(Background(), pair->first, TrustingConfig());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = RecvWithin(server);
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE(s->err);
  ASSERT_TRUE((*c)->Write("tunnel").ok());
  EXPECT_EQ(ReadN(*s->s, 6), "tunnel");
}

TEST(TLSDialer, WrapsAnyDialerAndTakesTheNameFromTheAddress) {
  Server srv(ServerConfig());
  TLSConfig cfg;
  cfg.ca_pem = Certs().ca.cert_pem();
  Dialer d = TLSDialer(DefaultDialer(), cfg);
  auto c = d(Background(), "tcp", srv.Address());  // 127.0.0.1:port: checked as an address
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE(srv.Wait().err);
}

TEST(TestCA, IssuesCertificatesForEachName) {
  auto ca = TestCA::New();
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  // Mixes a host name with an IPv6 address, a form the shared certificates do not cover.
  auto leaf = ca->Issue({"a.test", "::1"});
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  EXPECT_NE(leaf->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  // This header marks an unencrypted key; an encrypted one would read BEGIN ENCRYPTED PRIVATE KEY
  // and could not be loaded without a pass phrase.
  EXPECT_NE(leaf->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  // A certificate with no names is refused.
  EXPECT_FALSE(ca->Issue({}).ok());
}

}  // namespace
}  // namespace base::net
