/*
 * Exercises the tunnel code end to end against a scripted engine and an SSH worker run by the
 * test. The TunnelTest fixture starts the engine, makes a key pair and starts a worker that
 * accepts it; Open then connects through NewSSHClient, and Ping sends one HTTP request over
 * whichever dialer it is given. Reports collects what the keeper applies, so that tests can wait
 * for traffic totals made on other tasks. The plain tests cover key pairs, the missing key, the
 * local dialer, and the statistics under a fake clock.
 */
#include "agent/pkg/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/tunnel/connection_info.h"
#include "agent/pkg/tunnel/keypair.h"
#include "agent/pkg/tunnel/ssh_client.h"
#include "base/io.h"
#include "base/net/listener.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "testing/engineserver/server.h"
#include "testing/sshworker/worker.h"

namespace agent::tunnel {
namespace {

using namespace std::chrono_literals;

class TestLease : public rvsdk::connection::Lease {
 public:
  explicit TestLease(std::string url) : url_(std::move(url)) {}
  // The parse result is dereferenced unchecked, so url_ must be a valid URL.
  std::vector<base::url::URL> Endpoints() const override { return {*base::url::Parse(url_)}; }
  std::string ID() const override { return "lease-" + url_; }

 private:
  std::string url_;
};

// The ConnectionReportActions a keeper applied, in order.
class Reports {
 public:
  explicit Reports(const std::shared_ptr<broker::EngineKeeper>& k) {
    // The subscription keeps a bare this and is not removed here. Tests declare the keeper before
    // Reports, so Reports is destroyed first; they therefore cancel the keeper and wait for its
    // Done before leaving scope.
    k->Subscribe([this](const keeper::Action& a, const broker::EngineStatePtr&, const broker::EngineStatePtr&) {
      if (auto* r = a.As<broker::ConnectionReportAction>()) {
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back(*r);
        cv_.notify_all();
      }
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_.size();
  }
  // Waits for the n-th report (from 1).
  broker::ConnectionReportAction Wait(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is tested under the lock before sleeping, so a report that came in before the
    // call is not missed, and a spurious wakeup goes back to waiting.
    cv_.wait_for(lk, 60s, [&] { return got_.size() >= n; });
    EXPECT_GE(got_.size(), n);
    // After a timeout the expectation above has already failed the test; an empty action is
    // returned instead of indexing past the end.
    return got_.size() >= n ? got_[n - 1] : broker::ConnectionReportAction{};
  }

 private:
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<broker::ConnectionReportAction> got_;
};

// A loaded test machine can take longer than the kit's 5 seconds for a
// handshake or a keep-alive answer.
rvsdk::connection::Option Patient() {
  return [](rvsdk::connection::connectionConfig& c) {
    c.endpointTimeout = 60s;
    c.keepAliveTimeout = 30s;
  };
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    engine_->Reply("", "/_ping", testing::engineserver::PingOK("1.44"));
    auto kp = NewKeyPair();
    ASSERT_TRUE(kp) << kp.error().Message();
    kp_ = *kp;
    // The worker starts last because it needs both the engine's socket address and the public key.
    auto w = testing::sshworker::SSHWorker::Start(
        {.authorized_key = kp_.PublicKey.AuthorizedKey(), .engine_socket = engine_->Address()});
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    rec_ = std::make_shared<logs::RecordingHandler>();
  }

  base::Result<rvsdk::ssh::ClientPtr> Open(const base::Context& ctx, std::vector<SSHClientOption> extra = {}) {
    std::vector<SSHClientOption> opts{WithAuth(kp_.PrivateKey), WithIndex(2), WithLogger(logs::Slog(rec_)),
                                      [](sshClientOptions& o) { o.kitOptions.push_back(Patient()); }};
    // Extra options go after the defaults, so they win: passing WithIndex(7) would replace the
    // index 2 set above.
    opts.insert(opts.end(), extra.begin(), extra.end());
    return NewSSHClient(ctx, TestLease("tcp://" + worker_->Address()), opts);
  }

  static std::string Ping(VelkorDialer& d) {
    auto s = d.DialVelkor(base::Background());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return "";
    EXPECT_TRUE((*s)->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"));
    auto all = base::ReadAll(**s);
    return all ? all->substr(all->find("\r\n\r\n") + 4) : "";
  }

  // Members are destroyed in reverse order, so the worker goes before the engine whose socket it
  // was given.
  std::unique_ptr<testing::engineserver::Server> engine_;
  std::unique_ptr<testing::sshworker::SSHWorker> worker_;
  KeyPair kp_;
  std::shared_ptr<logs::RecordingHandler> rec_;
};

TEST(KeyPair, PublicHalfMatchesThePrivateKeyAndSignsIn) {
  auto kp = NewKeyPair();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->PrivateKey.size(), 64u);
  EXPECT_EQ(kp->PublicKey.type, "ssh-ed25519");
  // creds must be a named variable, because the any_cast below returns a pointer into it.
  auto creds = kp->AsRVAuth()->Credentials();
  // any_cast matches the exact stored type and gives null otherwise, so this also pins that
  // Credentials holds a shared_ptr to Signer.
  auto* signer = std::any_cast<std::shared_ptr<rvsdk::ssh::Signer>>(&creds);
  ASSERT_TRUE(signer && *signer);
  EXPECT_EQ((*signer)->Public(), kp->PublicKey);
  auto other = NewKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PrivateKey, kp->PrivateKey);
}

TEST(NewSSHClient, WithoutAKeyFailsBeforeAnyDial) {
  auto c = NewSSHClient(base::Background(), TestLease("tcp://127.0.0.1:1"), {WithIndex(1)});
  ASSERT_FALSE(c);
  // A dial attempt would have failed with a "connect to worker" message, so this text shows that
  // the key check came first.
  EXPECT_EQ(c.error().Message(), "no SSH private key provided");
}

TEST_F(TunnelTest, ConnectFailureIsWrapped) {
  auto c = NewSSHClient(base::Background(), TestLease("tcp://127.0.0.1:1"), {WithAuth(kp_.PrivateKey)});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "connect to worker: all endpoints failed to connect");
}

TEST_F(TunnelTest, DialVelkorReachesTheWorkersEngineAndReportsGrowWithTraffic) {
  // The keeper has its own context, so it can go on taking reports until the connection has been
  // cancelled.
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  auto keeper = broker::StartKeeper(kctx);
  Reports reports(keeper);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = Open(ctx, {WithKeeper(keeper)});
  ASSERT_TRUE(c) << c.error().Message();
  sshTunnel t(*c);
  EXPECT_EQ(Ping(t), "OK");
  auto sc = t.SSHClient();
  EXPECT_TRUE(sc);

  auto first = reports.Wait(1);
  EXPECT_EQ(first.Idx, 2);
  // A ping each way is well over 100 bytes of SSH traffic.
  EXPECT_GT(first.Read, 100);
  EXPECT_GT(first.Write, 100);

  // 1000 bytes each way through a command's channel.
  auto s = t.SSHClient().value()->Exec(base::Background(), "cat");
  ASSERT_TRUE(s);
  const std::string data(1000, 'x');
  ASSERT_TRUE((*s)->Write(data));
  // CloseWrite returns an error that is false on success. It gives cat its end of input, so cat
  // exits and ReadAll can finish.
  ASSERT_FALSE((*s)->CloseWrite());
  auto back = base::ReadAll(**s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // The first report made after the exchange.
  auto second = reports.Wait(reports.Count() + 1);
  // Totals run from the start of the connection, so the later report holds the first one's bytes
  // plus at least the 1000 of payload; SSH framing only adds to that.
  EXPECT_GE(second.Read, first.Read + 1000);
  EXPECT_GE(second.Write, first.Write + 1000);
  cancel();
  kcancel();
  (void)keeper->Done().Recv();
}

TEST_F(TunnelTest, ListenRemoteAcceptsAConnectionMadeOnTheWorker) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = Open(ctx);
  ASSERT_TRUE(c);
  sshTunnel t(*c);
  // Port 0 lets the worker choose a free port, which is then read back from the listener's
  // address.
  auto l = t.ListenRemote("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  // A program on the worker connects to the address the worker listens on.
  auto cmd = (*c)->Exec(base::Background(), "echo hello from worker | socat - TCP4:127.0.0.1:" + port);
  ASSERT_TRUE(cmd);
  auto in = (*l)->Accept(ctx);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_TRUE((*in)->Write("answer\n"));
  // Closes only the sending side: socat sees the end of the answer, while its greeting can still
  // be read here.
  ASSERT_FALSE((*in)->CloseWrite());
  auto got = base::ReadAll(**in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello from worker\n");
  // socat copies what it receives to its standard output, which is this command's channel.
  auto out = base::ReadAll(**cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "answer\n");
  cancel();
}

TEST_F(TunnelTest, TheCallersContextEndClosesEverything) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = Open(ctx);
  ASSERT_TRUE(c);
  sshTunnel t(*c);
  // The stream is dialed with a background context, so its end below can come only from the
  // client's closing, not from its own context.
  auto s = t.DialVelkor(base::Background());
  ASSERT_TRUE(s);
  cancel();
  (void)(*c)->Done().Recv();
  char buf[8];
  EXPECT_FALSE((*s)->Read(buf, sizeof buf));
  EXPECT_FALSE((*s)->Write("x"));
  EXPECT_FALSE(t.DialVelkor(base::Background()));
  int closing = 0;
  // Each exact match adds 1. NewSSHClient's closing task logs this message before it calls
  // Disconnect.
  for (auto& m : rec_->Messages()) closing += m == "Closing ssh client due to context cancellation...";
  EXPECT_EQ(closing, 1);
}

TEST_F(TunnelTest, KeepAliveFailureReachesTheHandlerAndTheConnectionStays) {
  auto failures = base::MakeChan<base::Error>(2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // TrySend does not block the keep-alive task, even if the channel is full.
  auto c = Open(ctx, {WithKeepAliveErrorHandler([failures](const base::Error& e) { (void)failures.TrySend(e); })});
  ASSERT_TRUE(c) << c.error().Message();
  // Restarting the worker cuts the live connection, which the next keep-alive then reports as EOF.
  ASSERT_FALSE(worker_->Restart({}));
  auto err = failures.Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "All attempts fail:\n#1: keepalive failed due to closed connection: EOF");
  cancel();
}

TEST(LocalVelkorDialer, DialsTheLocalEngineOrRefusesABadHost) {
  auto engine = testing::engineserver::Server::StartUnix();
  ASSERT_TRUE(engine);
  (*engine)->Reply("", "/_ping", testing::engineserver::PingOK("1.44"));
  auto d = NewLocalVelkorDialer((*engine)->Host());
  ASSERT_TRUE(d) << d.error().Message();
  for (int i = 0; i < 2; ++i) {  // each call dials anew
    auto s = (*d)->DialVelkor(base::Background());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"));
    auto all = base::ReadAll(**s);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->substr(all->size() - 2), "OK");
  }
  // An engine that is not there: the dial's error names its address.
  const std::string gone = "unix://" + (*engine)->Host().substr(7) + ".gone";
  // Making the dialer succeeds with no engine there, because nothing is dialed until DialVelkor.
  auto down = NewLocalVelkorDialer(gone);
  ASSERT_TRUE(down) << down.error().Message();
  auto none = (*down)->DialVelkor(base::Background());
  ASSERT_FALSE(none);
  // rfind with position 0 is a prefix test; the rest of the message is the system's own error text
  // and is left unchecked.
  EXPECT_EQ(none.error().Message().rfind("cannot connect to the local engine at " + gone + ": ", 0), 0u)
      << none.error().Message();
  // A bare path without a scheme is refused when the dialer is made, before any dial.
  auto bad = NewLocalVelkorDialer("/var/run/velkor.sock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("local velkor dialer init: unable to parse velkor host", 0), 0u)
      << bad.error().Message();
}

TEST(ConnectionInfo, ReportsRunningTotalsOnEveryTick) {
  base::FakeClock clock;
  auto [kctx, kcancel] = base::WithCancel(base::Background());
  auto keeper = broker::StartKeeper(kctx);
  Reports reports(keeper);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto info = NewConnectionInfo(ctx, 4, keeper, clock);
  auto pair = base::net::StreamPair();
  ASSERT_TRUE(pair);
  // Only the first end is wrapped, so bytes are counted from its side: what it writes is Write,
  // what it reads is Read.
  auto wrapped = info->Wrap(pair->first);
  ASSERT_TRUE(wrapped->Write(std::string(300, 'a')));
  char buf[100];
  ASSERT_TRUE(pair->second->Write(std::string(100, 'b')));
  ASSERT_TRUE(base::ReadFull(*wrapped, buf, 100).ok());
  info->UpdateLatency(40ms);
  // The ticker is made on the statistics task.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Advancing before the ticker exists would produce no tick, and Wait(1) would run into its time
  // limit.
  clock.Advance(10s);
  auto first = reports.Wait(1);
  EXPECT_EQ(first.Idx, 4);
  EXPECT_EQ(first.Latency, 40ms);
  EXPECT_EQ(first.Write, 300);
  EXPECT_EQ(first.Read, 100);
  ASSERT_TRUE(wrapped->Write(std::string(50, 'a')));
  clock.Advance(10s);
  auto second = reports.Wait(2);
  // 300 + 50 = 350 written in all; Read stays at 100 because nothing more was read.
  EXPECT_EQ(second.Write, 350);
  EXPECT_EQ(second.Read, 100);
  cancel();
  (void)info->Done().Recv();
  kcancel();
  (void)keeper->Done().Recv();
}

}  // namespace
}  // namespace agent::tunnel
