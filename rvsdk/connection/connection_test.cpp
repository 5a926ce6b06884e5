#include "rvsdk/connection/connection.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/pkg/logs/recording_handler.h"
#include "base/cleanup.h"
#include "base/exec.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/testcert.h"
#include "base/task.h"
#include "testing/engineserver/server.h"
#include "testing/sshworker/relay.h"
#include "testing/sshworker/worker.h"
#include "testing/sshworker/wsbridge.h"
#include "testing/support/eventually.h"
#include "testing/support/tempdir.h"

namespace rvsdk::connection {
namespace {

using namespace std::chrono_literals;

// This binary runs in a network namespace of its own, made before main
// while the process has one thread, so that every thread and child (sshd,
// iptables) shares it: a case that drops every packet of a path does so
// where no other program's traffic goes.
const bool kOwnNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}();

// Every TCP packet to or from a loopback port is dropped while it lives, as
// on a path that has gone dead.
class DeadPath {
 public:
  explicit DeadPath(int port) : port_(std::to_string(port)) { err_ = Rules("-I"); }
  ~DeadPath() { (void)Rules("-D"); }
  const base::Error& err() const { return err_; }

 private:
  base::Error Rules(const char* op) {
    for (const char* side : {"--dport", "--sport"}) {
      base::exec::Cmd cmd{.Path = "/usr/sbin/iptables",
                          .Args = {"-w", op, "INPUT", "-p", "tcp", side, port_, "-j", "DROP"},
                          .TimeLimit = 30s,
                          .CombineStderr = true};
      auto [out, err] = cmd.Output(base::Background());
      if (err) return base::Wrapf(err, "iptables {} {} {}: {}", op, side, port_, out);
    }
    return base::Error();
  }
  std::string port_;
  base::Error err_;
};

// Whether this process's network is not the one it was started in.
bool OwnNetwork() {
  struct stat self {}, machine{};
  const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  return kOwnNetwork && ::stat("/proc/self/ns/net", &self) == 0 && ::stat(parent.c_str(), &machine) == 0 &&
         self.st_ino != machine.st_ino;
}

class TestLease : public Lease {
 public:
  TestLease(std::vector<std::string> urls, std::string id = "") : id_(std::move(id)) {
    for (auto& u : urls) {
      auto p = base::url::Parse(u);
      EXPECT_TRUE(p) << u;
      if (p) urls_.push_back(*p);
    }
  }
  std::vector<base::url::URL> Endpoints() const override { return urls_; }
  std::string ID() const override { return id_; }

 private:
  std::vector<base::url::URL> urls_;
  std::string id_;
};

class SignerAuth : public Auth {
 public:
  explicit SignerAuth(std::shared_ptr<ssh::Signer> s) : s_(std::move(s)) {}
  std::any Credentials() const override { return s_; }

 private:
  std::shared_ptr<ssh::Signer> s_;
};

class TextAuth : public Auth {
 public:
  std::any Credentials() const override { return std::string("password"); }
};

class RecordingReporter : public StatusReporter {
 public:
  void ReportError(const base::Error& err) override { (void)errors.TrySend(err); }
  void ReportLatency(base::Duration d) override {
    std::lock_guard<std::mutex> lk(mu);
    latencies.push_back(d);
  }
  size_t Latencies() {
    std::lock_guard<std::mutex> lk(mu);
    return latencies.size();
  }
  // Waits (a minute at most) for n latencies; false when they did not come.
  bool WaitLatencies(size_t n) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (Latencies() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The next error reported, or a failure of its own after a minute.
  base::Error NextError() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    base::Error err = base::New("no error was reported within a minute");
    base::Select(base::OnRecv(errors, [&](std::optional<base::Error> e) { err = e ? *e : base::New("closed"); }),
                 base::OnDone(ctx));
    return err;
  }
  base::Chan<base::Error> errors = base::MakeChan<base::Error>(4);
  std::mutex mu;  // guards latencies
  std::vector<base::Duration> latencies;
};

// Keep-alive timing short enough for a test; the sequence is the real one.
// A test that waits for something other than the time-out gives a long one,
// so that a loaded machine cannot make the time-out win.
Option FastKeepAlive(base::Duration timeout = 1s) {
  return [timeout](connectionConfig& c) {
    c.keepAliveInterval = 100ms;
    c.keepAliveTimeout = timeout;
  };
}

class ConnectionKit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = testing::engineserver::Server::StartUnix();
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    engine_->Reply("", "/_ping", testing::engineserver::PingOK("1.44"));
    auto key = ssh::GenerateEd25519Key();
    ASSERT_TRUE(key);
    auto signer = ssh::NewSignerFromKey(*key);
    ASSERT_TRUE(signer);
    signer_ = std::make_shared<ssh::Signer>(*signer);
    auto w = testing::sshworker::SSHWorker::Start(
        {.authorized_key = signer_->Public().AuthorizedKey(), .engine_socket = engine_->Address()});
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
    rec_ = std::make_shared<agent::logs::RecordingHandler>();
  }

  std::string TCP() const { return "tcp://" + worker_->Address(); }

  base::Result<std::shared_ptr<Compute>> Connect(const Lease& lease, std::vector<Option> opts = {}) {
    // A loaded test machine can take longer than 5 seconds for a handshake;
    // a test's own options come after this one.
    opts.insert(opts.begin(), [](connectionConfig& c) { c.endpointTimeout = 60s; });
    opts.push_back(WithLogger(agent::logs::Slog(rec_)));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto c = Establish(ctx, lease, SignerAuth(signer_), opts);
    cancel();
    if (!c) {
      for (auto& r : rec_->Records()) {
        auto e = agent::logs::Find(r, "error");
        fprintf(stderr, "log: %s %s\n", r.message.c_str(), e ? e->Text().c_str() : "");
      }
    }
    return c;
  }

  bool Logged(const std::string& msg) const {
    for (auto& m : rec_->Messages()) {
      if (m == msg) return true;
    }
    return false;
  }

  // Bounded: a connection that no longer answers fails the test, not hangs it.
  static void ExpectPingOK(Compute& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto s = c.DialContext(ctx, "unix", "/var/run/velkor.sock");
    ASSERT_TRUE(s) << s.error().Message();
    auto stop = base::AfterFunc(ctx, [s = *s] { (void)s->Close(); });
    ASSERT_TRUE((*s)->Write("GET /_ping HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n"));
    auto all = base::ReadAll(**s);
    stop();
    cancel();
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->substr(all->size() - 2), "OK") << *all;
  }

  std::unique_ptr<testing::engineserver::Server> engine_;
  std::unique_ptr<testing::sshworker::SSHWorker> worker_;
  std::shared_ptr<ssh::Signer> signer_;
  std::shared_ptr<agent::logs::RecordingHandler> rec_;
};

TEST_F(ConnectionKit, TCPEndpointReachesTheWorkersEngine) {
  auto c = Connect(TestLease({TCP()}));
  ASSERT_TRUE(c) << c.error().Message() << worker_->Log();
  ExpectPingOK(**c);
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, WebsocketEndpointReachesTheWorkersEngine) {
  auto bridge = testing::sshworker::WSBridge::Start({.target = worker_->Address()});
  ASSERT_TRUE(bridge) << bridge.error().Message();
  auto c = Connect(TestLease({(*bridge)->URL()}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*bridge)->Accepted(), 1);
  ExpectPingOK(**c);
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, UnreachableTCPThenSecureWebsocketConnectsThroughTheSecond) {
  auto ca = base::net::TestCA::New();
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue({"localhost"});
  ASSERT_TRUE(leaf);
  // The kit trusts the system roots; this process's roots are the test CA.
  testing::support::TempDir dir("kit_roots");
  setenv("SSL_CERT_FILE", dir.Write("ca.pem", ca->cert_pem()).c_str(), 1);
  auto bridge =
      testing::sshworker::WSBridge::Start({.target = worker_->Address(), .cert_pem = leaf->cert_pem, .key_pem = leaf->key_pem});
  ASSERT_TRUE(bridge);
  auto closed = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string dead = "tcp://" + (*closed)->Address();
  (void)(*closed)->Close();

  auto c = Connect(TestLease({dead, (*bridge)->URL()}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(Logged("Connection attempt failed"));
  ExpectPingOK(**c);
  (*c)->Disconnect();
}

// An HTTP proxy that only knows CONNECT and sends every tunnel to the
// loopback port asked for, whatever the host.
class ConnectProxy {
 public:
  ConnectProxy() {
    auto l = base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = *l;
    task_ = base::Go([this] {
      while (auto c = l_->Accept(base::Background())) {
        base::Go([this, c = *c] { Serve(c); });
      }
    });
  }
  ~ConnectProxy() {
    (void)l_->Close();
    task_.Wait();
  }
  std::string URL() const { return "http://" + l_->Address(); }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lk(mu_);
    return targets_;
  }

 private:
  void Serve(base::net::StreamPtr c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!c->Read(&ch, 1)) return;
      head.push_back(ch);
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT " host:port
    {
      std::lock_guard<std::mutex> lk(mu_);
      targets_.push_back(head.substr(0, head.find("\r\n")));
    }
    auto up = base::net::DialTCP(base::Background(), "127.0.0.1:" + target.substr(target.rfind(':') + 1));
    if (!up) return;
    (void)c->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    base::Task back = base::Go([c, u = *up] {
      (void)base::Copy(*c, *u);
      (void)c->Close();
    });
    (void)base::Copy(**up, *c);
    (void)(*up)->Close();
    back.Wait();
  }

  base::net::ListenerPtr l_;
  base::Task task_;
  std::mutex mu_;  // guards targets_
  std::vector<std::string> targets_;
};

TEST_F(ConnectionKit, WebsocketGoesThroughTheProxyTheEnvironmentNames) {
  auto bridge = testing::sshworker::WSBridge::Start({.target = worker_->Address()});
  ASSERT_TRUE(bridge);
  ConnectProxy proxy;
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // A name only the proxy resolves (to loopback); loopback itself never
  // goes through a proxy.
  const std::string url = "ws://worker.invalid:" + std::to_string((*bridge)->Port()) + "/ssh";
  auto c = Connect(TestLease({url}));
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(proxy.Targets()[0], "CONNECT worker.invalid:" + std::to_string((*bridge)->Port()) + " HTTP/1.1");
  ExpectPingOK(**c);
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, UnsupportedSchemeIsSkippedForTheNextEndpoint) {
  auto c = Connect(TestLease({"https://127.0.0.1:1/x", TCP()}));
  ASSERT_TRUE(c) << c.error().Message();
  bool found = false;
  for (auto& r : rec_->Records()) {
    if (r.message != "Connection attempt failed") continue;
    auto e = agent::logs::Find(r, "error");
    found = e && e->Text() == "unsupported protocol https";
  }
  EXPECT_TRUE(found);
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, FailuresGiveOnlyTheSummaryError) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"no endpoints", {}},
      {"only refused and unsupported", {"tcp://127.0.0.1:1", "ftp://127.0.0.1:1"}},
  };
  for (const auto& tc : cases) {
    auto c = Connect(TestLease(tc.urls));
    ASSERT_FALSE(c) << tc.name;
    EXPECT_EQ(c.error().Message(), "all endpoints failed to connect") << tc.name;
  }
}

TEST_F(ConnectionKit, CredentialsThatAreNoSignerAreRefused) {
  auto c = Establish(base::Background(), TestLease({TCP()}), TextAuth());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("invalid credentials type for lease: std::__cxx11::basic_string", 0), 0u)
      << c.error().Message();
}

TEST_F(ConnectionKit, PeerThatNeverSpeaksSSHIsAbandoned) {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::vector<base::net::StreamPtr> held;
  base::Task t = base::Go([&] {
    while (auto s = (*l)->Accept(base::Background())) held.push_back(*s);
  });
  auto c = Connect(TestLease({"tcp://" + (*l)->Address()}),
                   {[](connectionConfig& cfg) { cfg.endpointTimeout = 1s; }});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Logged("Aborting SSH connection"));
  EXPECT_TRUE(Logged("Failed to establish SSH connection"));
  (void)(*l)->Close();
  t.Wait();
}

TEST_F(ConnectionKit, KeepAliveReportsLatencyThenTheFailureWhileTheWorkerIsStopped) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter), FastKeepAlive()});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(reporter->WaitLatencies(2)) << "the keep-alive was not answered twice";
  ASSERT_FALSE(worker_->Stop());
  base::Error err = reporter->NextError();
  ASSERT_FALSE(worker_->Continue());
  const std::string text = err.Message();
  EXPECT_EQ(text.rfind("All attempts fail:\n#1: keepalive request failed: timed out after 1s", 0), 0u) << text;
  EXPECT_NE(text.find("\n#10: "), std::string::npos) << text;
  EXPECT_EQ(text.find("\n#11: "), std::string::npos) << text;
  // The connection is the caller's to close: it still works.
  ExpectPingOK(**c);
  (*c)->Disconnect();
}

// A channel to a listener on this machine, reached through the worker.
struct Peer {
  base::net::ListenerPtr listener;
  base::Task serving;
  ~Peer() {
    (void)listener->Close();
    serving.Wait();
  }
};

// A peer that serves each connection with serve.
std::unique_ptr<Peer> StartPeer(std::function<void(base::net::Stream&)> serve) {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  auto p = std::make_unique<Peer>();
  p->listener = *l;
  p->serving = base::Go([l = *l, serve] {
    while (auto s = l->Accept(base::Background())) {
      serve(**s);
      (void)(*s)->Close();
    }
  });
  return p;
}

// The worker hangs under a channel: one that waits for its answer gives the
// worker up at the first unanswered keep-alive; one that has had its answer
// and waits quietly for more (a followed log, an event stream) gets the ten.
TEST_F(ConnectionKit, OnlyAChannelWaitingForItsAnswerEndsTheExchangeAtTheFirstUnansweredKeepAlive) {
  struct Case {
    const char* name;
    bool answered;
    bool tenAttempts;
  };
  for (const Case& tc : {Case{"waiting for its answer", false, false}, Case{"answered, then quiet", true, true}}) {
    SCOPED_TRACE(tc.name);
    auto hold = base::MakeChan<base::Unit>();
    auto peer = StartPeer([&](base::net::Stream& s) {
      char b[4];
      (void)s.Read(b, sizeof b);
      if (tc.answered) (void)s.Write("head", 4);
      base::Select(base::OnRecv(hold));
    });
    auto reporter = std::make_shared<RecordingReporter>();
    auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter), FastKeepAlive()});
    ASSERT_TRUE(c) << c.error().Message();
    auto ch = (*c)->DialContext(base::Background(), "tcp", peer->listener->Address());
    ASSERT_TRUE(ch) << ch.error().Message();
    ASSERT_TRUE((*ch)->Write("call"));
    if (tc.answered) {
      char b[4];
      ASSERT_TRUE((*ch)->Read(b, sizeof b));
    }
    ASSERT_TRUE(reporter->WaitLatencies(reporter->Latencies() + 1)) << "the keep-alive was not answered";
    ASSERT_FALSE(worker_->Stop());
    base::Error err = reporter->NextError();
    ASSERT_FALSE(worker_->Continue());
    const std::string text = err.Message();
    EXPECT_EQ(text.rfind("All attempts fail:\n#1: keepalive request failed: timed out after 1s", 0), 0u) << text;
    EXPECT_EQ(text.find("\n#10: ") != std::string::npos, tc.tenAttempts) << text;
    (void)hold.Close();
    (void)(*ch)->Close();
    (*c)->Disconnect();
  }
}

// A peer that takes whatever each connection sends, each on a task of its
// own, and counts it.
struct Sink {
  std::atomic<int64_t> got{0};
  base::net::ListenerPtr listener;
  base::WaitGroup serving;
  Sink() {
    auto l = base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = *l;
    serving.Go([this] {
      while (auto s = listener->Accept(base::Background())) {
        serving.Go([this, s = *s] {
          std::vector<char> buf(64 << 10);
          for (;;) {
            auto n = s->Read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            got += static_cast<int64_t>(*n);
          }
          (void)s->Close();
        });
      }
    });
  }
  ~Sink() {
    (void)listener->Close();
    serving.Wait();
  }
};

// An upload on a channel of its own until the channel ends.
struct Upload {
  base::net::StreamPtr ch;
  base::Task task;
  explicit Upload(base::net::StreamPtr c) : ch(std::move(c)) {
    task = base::Go([ch = ch] {
      const std::string chunk(64 << 10, 'u');
      while (ch->Write(chunk)) {
      }
    });
  }
  ~Upload() {
    (void)ch->Close();
    task.Wait();
  }
};

// The worker cannot be reached, with the kit's own limits: the path drops
// every packet (its machine gone, a Wi-Fi hand-over, a VPN that drops), a
// link that stops taking bytes, the worker's processes stopped. A call
// under way or one made after the cut is given up on within 15 s, and on a
// dead path with no call at all the connection ends once the keep-alive's
// request has gone unacknowledged for the ack time-out. Over the direct TCP
// connection and over the TCP connection under a websocket.
TEST_F(ConnectionKit, AWorkerThatCannotBeReachedIsGivenUpOnWithinTheBound) {
  ASSERT_TRUE(OwnNetwork()) << "a dead path needs a network namespace of its own (the tests run as root)";
  enum Cut { kDrop, kLinkStops, kWorkerStopped };
  enum CallKind { kNoCall, kCallAfterTheCut, kUpload };
  struct Case {
    const char* name;
    bool websocket;
    Cut cut;
    CallKind call;
    base::Duration bound;
  };
  // No call: the next keep-alive (5 s) plus the ack time-out (10 s).
  const Case cases[] = {
      {"tcp, packets dropped, no call", false, kDrop, kNoCall, 20s},
      {"tcp, packets dropped, a call made after the cut", false, kDrop, kCallAfterTheCut, 15s},
      {"tcp, packets dropped under an upload", false, kDrop, kUpload, 15s},
      {"websocket, packets dropped, no call", true, kDrop, kNoCall, 20s},
      {"websocket, packets dropped, a call made after the cut", true, kDrop, kCallAfterTheCut, 15s},
      {"websocket, packets dropped under an upload", true, kDrop, kUpload, 15s},
      {"tcp, the link stops under an upload", false, kLinkStops, kUpload, 15s},
      {"tcp, the worker's processes stopped, a call made after", false, kWorkerStopped, kCallAfterTheCut, 15s},
  };
  Sink sink;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<testing::sshworker::WSBridge> bridge;
    std::unique_ptr<testing::sshworker::Relay> relay;
    std::string url = TCP();
    int port = worker_->Port();
    if (tc.websocket) {
      auto b = testing::sshworker::WSBridge::Start({.target = worker_->Address()});
      ASSERT_TRUE(b) << b.error().Message();
      bridge = std::move(*b);
      url = bridge->URL();
      port = bridge->Port();
    }
    if (tc.cut == kLinkStops) {
      auto r = testing::sshworker::Relay::Start(worker_->Address());
      ASSERT_TRUE(r) << r.error().Message();
      relay = std::move(*r);
      url = "tcp://" + relay->Address();
    }
    auto reporter = std::make_shared<RecordingReporter>();
    auto c = Connect(TestLease({url}), {WithStatusReporter(reporter)});
    ASSERT_TRUE(c) << c.error().Message();
    ExpectPingOK(**c);
    std::unique_ptr<Upload> upload;
    if (tc.call == kUpload) {
      auto ch = (*c)->DialContext(base::Background(), "tcp", sink.listener->Address());
      ASSERT_TRUE(ch) << ch.error().Message();
      const int64_t before = sink.got.load();
      upload = std::make_unique<Upload>(*ch);
      ASSERT_TRUE(testing::support::Eventually([&] { return sink.got.load() - before > (4 << 20); }, 60s))
          << "the upload did not flow";
    }
    {
      std::optional<DeadPath> dead;
      if (tc.cut == kDrop) {
        dead.emplace(port);
        ASSERT_FALSE(dead->err()) << dead->err().Message();
      } else if (tc.cut == kLinkStops) {
        relay->Stall(true);
      } else {
        ASSERT_FALSE(worker_->Stop());
      }
      base::Cleanup resumed([&] {
        if (tc.cut == kWorkerStopped) (void)worker_->Continue();
      });
      const auto start = std::chrono::steady_clock::now();
      base::Task call;
      if (tc.call == kCallAfterTheCut) {
        call = base::Go([c = *c] {
          auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
          auto s = c->DialContext(ctx, "unix", "/var/run/velkor.sock");
          if (s) (void)(*s)->Close();
        });
      }
      base::Error err = reporter->NextError();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("UNREACHABLE %s: given up after %.1f s: %s\n", tc.name, took, err.Message().c_str());
      EXPECT_LT(took, std::chrono::duration<double>(tc.bound).count()) << err.Message();
      (*c)->Disconnect();
      call.Wait();
      upload.reset();
    }
    // The worker's side of the dead connection would wait for minutes.
    (void)worker_->EndConnections();
  }
}

// Neighbours of the dead path that keep the connection, with the kit's own
// limits: the worker's processes stopped 15 s under a stream that has had
// its answer (the kernel still acknowledges), and a call whose answer takes
// 20 s (a build step) while the worker answers the keep-alive.
TEST_F(ConnectionKit, AStallUnderAQuietStreamAndASlowAnswerKeepTheConnection) {
  struct Case {
    const char* name;
    bool stall;
  };
  for (const Case& tc : {Case{"stopped 15 s under a quiet stream", true}, Case{"an answer after 20 s", false}}) {
    SCOPED_TRACE(tc.name);
    auto resume = base::MakeChan<base::Unit>();
    auto peer = StartPeer([&](base::net::Stream& s) {
      char b[4];
      if (!s.Read(b, sizeof b)) return;
      if (tc.stall) {
        (void)s.Write("head", 4);
        base::Select(base::OnRecv(resume));
      } else {
        std::this_thread::sleep_for(20s);  // the build step
      }
      (void)s.Write("done", 4);
    });
    base::Cleanup resumed([&] { (void)resume.Close(); });
    auto reporter = std::make_shared<RecordingReporter>();
    auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter)});
    ASSERT_TRUE(c) << c.error().Message();
    auto ch = (*c)->DialContext(base::Background(), "tcp", peer->listener->Address());
    ASSERT_TRUE(ch) << ch.error().Message();
    ASSERT_TRUE((*ch)->Write("call"));
    if (tc.stall) {
      char b[4];
      ASSERT_TRUE((*ch)->Read(b, sizeof b));
      ASSERT_FALSE(worker_->Stop());
      std::this_thread::sleep_for(15s);  // the stall itself
      ASSERT_FALSE(worker_->Continue());
      (void)resume.Close();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto stop = base::AfterFunc(ctx, [s = *ch] { (void)s->Close(); });
    std::string answer(4, '\0');
    size_t got = 0;
    while (got < answer.size()) {
      auto n = (*ch)->Read(answer.data() + got, answer.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    stop();
    cancel();
    EXPECT_EQ(answer, "done");
    std::optional<base::Error> none;
    EXPECT_FALSE(reporter->errors.TryRecv(&none)) << (none && *none ? none->Message() : "");
    ExpectPingOK(**c);
    (void)(*ch)->Close();
    (*c)->Disconnect();
  }
}

// An upload over a slow uplink: the keep-alive's answer queues behind the
// upload's bytes for longer than ten attempts would take, while the worker
// keeps sending window adjusts. The connection is kept and the upload ends.
TEST_F(ConnectionKit, AKeepAliveLateBehindAnUploadOnASlowLinkKeepsTheConnection) {
  constexpr size_t kUpload = 4 << 20;
  for (int64_t rate : {128 << 10, 64 << 10}) {
    SCOPED_TRACE(std::to_string(rate >> 10) + " KiB/s");
    auto relay = testing::sshworker::Relay::Start(worker_->Address(), {.up_rate = rate});
    ASSERT_TRUE(relay) << relay.error().Message();
    auto peer = StartPeer([](base::net::Stream& s) {
      std::vector<char> buf(64 << 10);
      size_t got = 0;
      while (got < kUpload) {
        auto n = s.Read(buf.data(), buf.size());
        if (!n || *n == 0) return;
        got += *n;
      }
      (void)s.Write("done", 4);
    });
    auto reporter = std::make_shared<RecordingReporter>();
    // Longer than the relay's own buffer takes to drain at the end.
    auto c =
        Connect(TestLease({"tcp://" + (*relay)->Address()}), {WithStatusReporter(reporter), FastKeepAlive(2s)});
    ASSERT_TRUE(c) << c.error().Message();
    auto ch = (*c)->DialContext(base::Background(), "tcp", peer->listener->Address());
    ASSERT_TRUE(ch) << ch.error().Message();
    auto start = std::chrono::steady_clock::now();
    const std::string chunk(64 << 10, 'u');
    for (size_t sent = 0; sent < kUpload; sent += chunk.size()) ASSERT_TRUE((*ch)->Write(chunk));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s);
    auto stop = base::AfterFunc(ctx, [s = *ch] { (void)s->Close(); });
    std::string answer(4, '\0');
    size_t got = 0;
    while (got < answer.size()) {
      auto n = (*ch)->Read(answer.data() + got, answer.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    stop();
    cancel();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("SLOW UPLOAD 4 MiB at %lld KiB/s: %.1f s\n", static_cast<long long>(rate >> 10), took);
    EXPECT_EQ(answer, "done");
    // Slow enough that ten unanswered keep-alives in a row would have ended it.
    EXPECT_GT(took, 28.0);
    std::optional<base::Error> none;
    EXPECT_FALSE(reporter->errors.TryRecv(&none)) << (none && *none ? none->Message() : "");
    (void)(*ch)->Close();
    (*c)->Disconnect();
  }
}

// A small call made during an upload over a slow uplink overtakes it: what
// waits below the channels is a little of the upload, not its whole window.
// The upload still completes. Over TCP and over a websocket.
TEST_F(ConnectionKit, ASmallCallOvertakesAnUploadOnASlowLink) {
  constexpr int64_t kUpload = 4 << 20;
  for (bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "websocket" : "tcp");
    std::unique_ptr<testing::sshworker::WSBridge> bridge;
    std::string target = worker_->Address();
    if (websocket) {
      auto b = testing::sshworker::WSBridge::Start({.target = worker_->Address()});
      ASSERT_TRUE(b) << b.error().Message();
      bridge = std::move(*b);
      target = "127.0.0.1:" + std::to_string(bridge->Port());
    }
    auto relay = testing::sshworker::Relay::Start(target, {.up_rate = 128 << 10});
    ASSERT_TRUE(relay) << relay.error().Message();
    Sink sink;
    auto reporter = std::make_shared<RecordingReporter>();
    const std::string url = (websocket ? "ws://" : "tcp://") + (*relay)->Address() + (websocket ? "/ssh" : "");
    auto c = Connect(TestLease({url}), {WithStatusReporter(reporter)});
    ASSERT_TRUE(c) << c.error().Message();
    auto ch = (*c)->DialContext(base::Background(), "tcp", sink.listener->Address());
    ASSERT_TRUE(ch) << ch.error().Message();
    const auto start = std::chrono::steady_clock::now();
    base::Task upload = base::Go([ch = *ch] {
      const std::string chunk(64 << 10, 'u');
      for (int64_t sent = 0; sent < kUpload; sent += static_cast<int64_t>(chunk.size())) {
        if (!ch->Write(chunk)) return;
      }
    });
    // Well under way, with its window's worth sent.
    ASSERT_TRUE(testing::support::Eventually([&] { return sink.got.load() >= (512 << 10); }, 60s));
    const auto call = std::chrono::steady_clock::now();
    ExpectPingOK(**c);
    const double call_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - call).count();
    ASSERT_TRUE(testing::support::Eventually([&] { return sink.got.load() >= kUpload; }, 120s))
        << sink.got.load() << " bytes arrived";
    const double upload_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("SMALL CALL (%s) during a 4 MiB upload at 128 KiB/s: %.2f s (the upload: %.1f s)\n",
                websocket ? "websocket" : "tcp", call_took, upload_took);
    EXPECT_LT(call_took, 12.0);
    std::optional<base::Error> none;
    EXPECT_FALSE(reporter->errors.TryRecv(&none)) << (none && *none ? none->Message() : "");
    upload.Wait();
    (void)(*ch)->Close();
    (*c)->Disconnect();
  }
}

TEST_F(ConnectionKit, KeepAliveOnAClosedConnectionFailsAfterOneAttempt) {
  auto reporter = std::make_shared<RecordingReporter>();
  // The end of the connection, not the time-out, ends the attempt.
  auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter), FastKeepAlive(30s)});
  ASSERT_TRUE(c);
  ASSERT_FALSE(worker_->Restart({}));
  EXPECT_EQ(reporter->NextError().Message(), "All attempts fail:\n#1: keepalive failed due to closed connection: EOF");
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, AConnectionTheWorkerDropsIsReportedWithoutWaitingForTheNextKeepAlive) {
  auto reporter = std::make_shared<RecordingReporter>();
  // No keep-alive falls due during the test: only the end itself can tell.
  auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter), [](connectionConfig& cc) {
                                          cc.keepAliveInterval = std::chrono::hours(1);
                                          cc.keepAliveTimeout = 30s;
                                        }});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE(worker_->CutConnections());
  EXPECT_EQ(reporter->NextError().Message(), "All attempts fail:\n#1: keepalive failed due to closed connection: EOF");
  (*c)->Disconnect();
}

TEST_F(ConnectionKit, DisconnectEndsTheKeepAliveWithoutReport) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto c = Connect(TestLease({TCP()}), {WithStatusReporter(reporter), FastKeepAlive()});
  ASSERT_TRUE(c);
  ASSERT_TRUE(reporter->WaitLatencies(1)) << "the keep-alive was not answered";
  (*c)->Disconnect();
  std::optional<base::Error> none;
  EXPECT_FALSE(reporter->errors.TryRecv(&none));
  auto s = (*c)->DialContext(base::Background(), "unix", "/var/run/velkor.sock");
  EXPECT_FALSE(s);
}

TEST_F(ConnectionKit, AChangedHostKeyWithinOneLeaseIsRefused) {
  const std::string lease_id = "lease-" + std::to_string(worker_->Port());
  auto first = Connect(TestLease({TCP()}, lease_id));
  ASSERT_TRUE(first) << first.error().Message();
  (*first)->Disconnect();
  ASSERT_FALSE(worker_->Restart({.new_host_key = true}));

  auto again = Connect(TestLease({TCP()}, lease_id));
  ASSERT_FALSE(again);
  bool mismatch = false;
  for (auto& r : rec_->Records()) {
    auto e = agent::logs::Find(r, "error");
    if (r.message == "Failed to establish SSH connection" && e &&
        e->Text().find("host key mismatch for lease " + lease_id) != std::string::npos) {
      mismatch = true;
    }
  }
  EXPECT_TRUE(mismatch);
  // Another lease meets the new key for the first time.
  auto other = Connect(TestLease({TCP()}, lease_id + "-b"));
  ASSERT_TRUE(other) << other.error().Message();
  (*other)->Disconnect();
}

}  // namespace
}  // namespace rvsdk::connection
