#include "rvsdk/ssh/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/net/sys.h"
#include "base/task.h"
#include "testing/engineserver/server.h"
#include "testing/sshworker/worker.h"

namespace rvsdk::ssh {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::unique_ptr<testing::engineserver::Server> engine;
  std::unique_ptr<testing::sshworker::SSHWorker> worker;
  std::shared_ptr<Signer> signer;
};

Fixture StartWorker(const std::string& config = "") {
  Fixture f;
  auto engine = testing::engineserver::Server::StartUnix();
  EXPECT_TRUE(engine) << engine.error().Message();
  f.engine = std::move(*engine);
  f.engine->Reply("", "/_ping", testing::engineserver::PingOK("1.44"));
  auto key = GenerateEd25519Key();
  EXPECT_TRUE(key);
  auto signer = NewSignerFromKey(*key);
  EXPECT_TRUE(signer) << signer.error().Message();
  f.signer = std::make_shared<Signer>(*signer);
  auto w = testing::sshworker::SSHWorker::Start(
      {.authorized_key = f.signer->Public().AuthorizedKey(), .engine_socket = f.engine->Address(), .config = config});
  EXPECT_TRUE(w) << w.error().Message();
  f.worker = std::move(*w);
  return f;
}

base::Result<ClientPtr> Connect(const Fixture& f, HostKeyCallback cb = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto conn = base::net::DialTCP(ctx, f.worker->Address());
  if (!conn) return conn.error();
  auto c = NewClientConn(ctx, *conn, f.worker->Address(),
                         {.user = "root", .signer = f.signer, .host_key_callback = std::move(cb)});
  cancel();
  return c;
}

TEST(SSHClient, DialsTheWorkersEngineSocket) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message() << f.worker->Log();
  auto s = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  ASSERT_TRUE(s) << s.error().Message() << f.worker->Log();
  ASSERT_TRUE((*s)->Write("GET /_ping HTTP/1.0\r\nHost: x\r\n\r\n"));
  auto all = base::ReadAll(**s);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_NE(all->find("200 OK"), std::string::npos) << *all;
  EXPECT_EQ(all->substr(all->size() - 2), "OK") << *all;
}

// An echo peer on the worker's side that reads to EOF, then answers.
// The client prefers AES-GCM whatever order the worker lists its ciphers
// in, and still connects to a worker that offers only others.
TEST(SSHClient, NegotiatesAESGCMFirstAndFallsBackToWhatTheWorkerHas) {
  struct Case {
    const char* offered;
    const char* chosen;
  } cases[] = {
      {"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com", "aes128-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"aes128-ctr", "aes128-ctr"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.offered);
    auto f = StartWorker(std::string("Ciphers ") + tc.offered + "\nLogLevel DEBUG1\n");
    auto c = Connect(f);
    ASSERT_TRUE(c) << c.error().Message() << f.worker->Log();
    auto s = (*c)->Exec(base::Background(), "echo ok");
    ASSERT_TRUE(s) << s.error().Message();
    auto out = base::ReadAll(**s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok\n");
    for (const char* way : {"client->server", "server->client"}) {
      EXPECT_NE(f.worker->Log().find(std::string("kex: ") + way + " cipher: " + tc.chosen + " "), std::string::npos)
          << way << "\n" << f.worker->Log();
    }
  }
}

TEST(SSHClient, DirectTCPCarriesBulkDataBothWaysAndHalfCloses) {
  auto f = StartWorker();
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  base::Task echo = base::Go([l = *l] {
    auto s = l->Accept(base::Background());
    if (!s) return;
    auto all = base::ReadAll(**s);
    if (all) (void)(*s)->Write(*all);
    (void)(*s)->Close();
  });
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
  ASSERT_TRUE(s) << s.error().Message();
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  base::Task writer = base::Go([&] {
    ASSERT_TRUE((*s)->Write(data));
    ASSERT_FALSE((*s)->CloseWrite());
  });
  auto back = base::ReadAll(**s);
  writer.Wait();
  echo.Wait();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data) << back->size();
}

// Writers put their bytes into the session themselves and the data for a
// channel reaches its buffer from inside the session, whichever task drives
// it: channels used from several tasks at once keep every byte in order.
TEST(SSHClient, ChannelsUsedFromSeveralTasksAtOnceKeepTheirBytesInOrder) {
  auto f = StartWorker();
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  constexpr int kTasks = 6;
  base::WaitGroup echoes;
  base::Task accept = base::Go([&, l = *l] {
    for (int i = 0; i < kTasks; ++i) {
      auto s = l->Accept(base::Background());
      if (!s) return;
      echoes.Go([s = *s] {
        std::vector<char> buf(32 << 10);
        for (;;) {
          auto n = s->Read(buf.data(), buf.size());
          if (!n || !s->Write(buf.data(), *n)) break;
        }
        (void)s->Close();
      });
    }
  });
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> failures(kTasks);
  base::WaitGroup users;
  for (int t = 0; t < kTasks; ++t) {
    users.Go([&, t] {
      auto s = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
      if (!s) {
        failures[t] = s.error().Message();
        return;
      }
      // Small calls and large ones past the peer's window, as a proxy sends.
      for (size_t round = 0, size = 1; round < 40; ++round, size = size * 3 % (700 << 10) + 1) {
        std::string msg(size, '\0');
        for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>(t * 31 + round * 7 + i * 13 + (i >> 11));
        base::Task w = base::Go([&] { (void)(*s)->Write(msg); });
        std::string back(size, '\0');
        auto err = base::ReadFull(**s, back.data(), back.size());
        w.Wait();
        if (err || back != msg) {
          failures[t] = "round " + std::to_string(round) + " size " + std::to_string(size) + ": " +
                        (err ? err.Message() : "bytes differ");
          break;
        }
      }
      (void)(*s)->Close();
    });
  }
  users.Wait();
  accept.Wait();
  (void)(*c)->Close();
  echoes.Wait();
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(failures[t], "") << "task " << t;
}

// A reader waiting for its answer may look at the session's socket again
// and again before it sleeps. Answers that come at once, a little later
// than such a look lasts, or much later, on several channels at once (one
// reader has the socket, the others wait on their streams), all reach their
// readers whole and in order, small ones and large ones alike.
TEST(SSHClient, ReadersThatSpinForTheirAnswerGetEveryAnswerInOrder) {
  base::net::detail::SetSpinSlots(2);  // spin whatever the machine's load
  struct Restore {
    ~Restore() { base::net::detail::SetSpinSlots(-1); }
  } restore;
  struct Case {
    const char* name;
    int tasks;
    std::vector<std::chrono::microseconds> delays;  // the peer's, call after call
    size_t size;
  };
  const Case cases[] = {
      {"answers at once", 1, {0us}, 100},
      {"answers a little late", 1, {300us}, 100},
      {"answers late and at once in turn", 1, {0us, 0us, 3ms, 0us, 300us}, 100},
      {"several channels at once", 4, {0us, 200us, 0us, 2ms}, 100},
      {"large answers", 2, {0us, 300us}, 40 << 10},
  };
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    base::WaitGroup echoes;
    base::Task accept = base::Go([&, l = *l] {
      for (int i = 0; i < tc.tasks; ++i) {
        auto s = l->Accept(base::Background());
        if (!s) return;
        echoes.Go([&, s = *s] {
          std::vector<char> buf(64 << 10);
          // Each call's first bytes carry how long the peer waits to answer.
          for (size_t got = 0;;) {
            auto n = s->Read(buf.data(), buf.size());
            if (!n) break;
            if (got % tc.size == 0) std::this_thread::sleep_for(tc.delays[(got / tc.size) % tc.delays.size()]);
            got += *n;
            if (!s->Write(buf.data(), *n)) break;
          }
          (void)s->Close();
        });
      }
    });
    std::vector<std::string> failures(tc.tasks);
    base::WaitGroup users;
    for (int t = 0; t < tc.tasks; ++t) {
      users.Go([&, t] {
        auto s = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
        if (!s) {
          failures[t] = s.error().Message();
          return;
        }
        for (int call = 0; call < 60; ++call) {
          std::string msg(tc.size, '\0');
          for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(t * 29 + call * 5 + i * 17 + (i >> 9));
          if (!(*s)->Write(msg)) {
            failures[t] = "write " + std::to_string(call);
            break;
          }
          std::string back(msg.size(), '\0');
          auto err = base::ReadFull(**s, back.data(), back.size());
          if (err || back != msg) {
            failures[t] = "call " + std::to_string(call) + ": " + (err ? err.Message() : "bytes differ");
            break;
          }
        }
        (void)(*s)->Close();
      });
    }
    users.Wait();
    accept.Wait();
    echoes.Wait();
    for (int t = 0; t < tc.tasks; ++t) EXPECT_EQ(failures[t], "") << "task " << t;
  }
}

// The peer's data comes while nobody reads (it waits in the stream's buffer,
// in libssh and in the window) and the reader comes late: it still gets
// every byte in order.
TEST(SSHClient, AReaderThatComesLateGetsEveryByteInOrder) {
  auto f = StartWorker();
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + (i >> 13));
  auto sent = base::MakeChan<base::Unit>(1);
  base::Task sender = base::Go([&, l = *l] {
    auto s = l->Accept(base::Background());
    if (!s) return;
    for (size_t off = 0; off < data.size(); off += 100 << 10) {
      if (!(*s)->Write(data.data() + off, std::min<size_t>(100 << 10, data.size() - off))) break;
    }
    (void)sent.TrySend(base::Unit{});
    (void)(*s)->Close();
  });
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
  ASSERT_TRUE(s) << s.error().Message();
  // Everything is on its way (held by our side's buffers) before a read.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  bool all_sent = false;
  base::Select(base::OnRecv(sent, [&](std::optional<base::Unit>) { all_sent = true; }), base::OnDone(ctx));
  cancel();
  EXPECT_TRUE(all_sent);
  auto back = base::ReadAll(**s);
  sender.Wait();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data) << back->size();
}

// A reader left waiting on a quiet channel (an event stream) watches the
// session's socket only for a while, then the session task does: calls on
// another channel get their answers meanwhile, and the quiet channel's data,
// sent well after, still reaches its reader.
TEST(SSHClient, AQuietChannelsReaderNeitherHoldsUpOtherCallsNorMissesItsLateData) {
  auto f = StartWorker();
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto speak = base::MakeChan<base::Unit>(1);
  base::Task peer = base::Go([&, l = *l] {
    auto quiet = l->Accept(base::Background());
    auto calls = l->Accept(base::Background());
    if (!quiet || !calls) return;
    base::Task echo = base::Go([s = *calls] {
      char buf[4096];
      for (;;) {
        auto n = s->Read(buf, sizeof buf);
        if (!n || !s->Write(buf, *n)) break;
      }
    });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    base::Select(base::OnRecv(speak), base::OnDone(ctx));
    cancel();
    (void)(*quiet)->Write("late event");
    (void)(*quiet)->Close();
    echo.Wait();
  });
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  auto quiet = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
  ASSERT_TRUE(quiet) << quiet.error().Message();
  auto calls = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
  ASSERT_TRUE(calls) << calls.error().Message();
  auto got = base::MakeChan<std::string>(1);
  base::Task reader = base::Go([&] {
    auto all = base::ReadAll(**quiet);
    (void)got.TrySend(all ? *all : "error: " + all.error().Message());
  });
  std::this_thread::sleep_for(5ms);  // the reader is likely on the socket now
  for (int i = 0; i < 200; ++i) {
    const std::string msg = "call " + std::to_string(i);
    ASSERT_TRUE((*calls)->Write(msg));
    std::string back(msg.size(), '\0');
    ASSERT_FALSE(base::ReadFull(**calls, back.data(), back.size())) << i;
    ASSERT_EQ(back, msg);
  }
  std::this_thread::sleep_for(100ms);  // well past the reader's time on the socket
  (void)speak.TrySend(base::Unit{});
  std::optional<std::string> event;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::Select(base::OnRecv(got, [&](std::optional<std::string> v) { event = v; }), base::OnDone(ctx));
  cancel();
  EXPECT_EQ(event.value_or("no data within 30 s"), "late event");
  (void)(*calls)->Close();
  (void)(*quiet)->Close();
  reader.Wait();
  (void)(*c)->Close();
  peer.Wait();
}

// A reader that stops, early or after a long run, stops the sender after a
// bounded amount (the channel's window, the reader's buffer and the
// sockets' queues), and still gets every byte in order once it reads again.
TEST(SSHClient, AStoppedReaderStopsTheSenderAndLosesNothing) {
  constexpr size_t kTotal = 96 << 20;
  // Far above what the buffers on the way may hold, far below kTotal.
  constexpr size_t kBound = 48 << 20;
  struct Case {
    const char* name;
    size_t read_before_pause;
  };
  const Case cases[] = {{"pause at once", 0}, {"pause after a long run", 24 << 20}};
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    std::atomic<size_t> written{0};
    base::Task sender = base::Go([&, l = *l] {
      auto s = l->Accept(base::Background());
      if (!s) return;
      std::string chunk(256 << 10, '\0');
      for (size_t off = 0; off < kTotal; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((off + i) * 13 + ((off + i) >> 15));
        if (!(*s)->Write(chunk.data(), chunk.size())) break;
        written.store(off + chunk.size());
      }
      (void)(*s)->Close();
    });
    auto s = (*c)->Dial(base::Background(), "tcp", (*l)->Address());
    ASSERT_TRUE(s) << s.error().Message();
    std::string got;
    got.reserve(kTotal);
    std::vector<char> buf(1 << 20);
    auto readTo = [&](size_t want) {
      while (got.size() < want) {
        auto n = (*s)->Read(buf.data(), std::min(buf.size(), want - got.size()));
        if (!n) return;
        got.append(buf.data(), *n);
      }
    };
    readTo(tc.read_before_pause);
    // Paused: the sender stalls once the buffers are full. Wait until it
    // has not moved for a while (a minute at most).
    auto until = std::chrono::steady_clock::now() + 60s;
    size_t last = written.load();
    for (int still = 0; still < 10 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      size_t now = written.load();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_LT(written.load() - got.size(), kBound);
    EXPECT_LT(written.load(), kTotal);
    readTo(kTotal);
    auto rest = base::ReadAll(**s);
    ASSERT_TRUE(rest) << rest.error().Message();
    got += *rest;
    sender.Wait();
    ASSERT_EQ(got.size(), kTotal);
    size_t bad = 0;
    for (size_t i = 0; i < got.size() && bad == 0; ++i)
      if (got[i] != static_cast<char>(i * 13 + (i >> 15))) bad = i + 1;
    EXPECT_EQ(bad, 0u) << "first wrong byte at " << bad - 1;
    (void)(*s)->Close();
  }
}

TEST(SSHClient, DialToARefusedAddressFails) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Address();
  (void)(*l)->Close();
  auto s = (*c)->Dial(base::Background(), "tcp", addr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("ssh: open channel"), std::string::npos) << s.error().Message();
  // The connection itself goes on working.
  auto ok = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  EXPECT_TRUE(ok) << ok.error().Message();
}

// A call made with a context that has already ended asks the worker for
// nothing and says why it ended, even where the worker's answer would have
// come at once (a refused address).
TEST(SSHClient, ACallWhoseContextHasEndedAsksNothingAndSaysSo) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  auto l = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string refused = (*l)->Address();
  (void)(*l)->Close();
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [expired, release] = base::WithTimeout(base::Background(), 0s);
  struct Ended {
    const char* name;
    const base::Context& ctx;
    const base::Error& cause;
  };
  // Tasks that keep every core busy, so that the caller is often put off
  // the processor between its request and its wait, as on a loaded machine.
  std::atomic<bool> busy{true};
  base::WaitGroup load;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
    load.Go([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  base::Cleanup unload([&] {
    busy = false;
    load.Wait();
  });
  for (const Ended& e : {Ended{"cancelled", cancelled, base::ErrCanceled()},
                         Ended{"expired", expired, base::ErrDeadlineExceeded()}}) {
    SCOPED_TRACE(e.name);
    for (int run = 0; run < 300; ++run) {
      auto tcp = (*c)->Dial(e.ctx, "tcp", refused);
      ASSERT_FALSE(tcp);
      ASSERT_TRUE(base::Is(tcp.error(), e.cause)) << tcp.error().Message();
      auto unix = (*c)->Dial(e.ctx, "unix", "/var/run/velkor.sock");
      ASSERT_FALSE(unix);
      ASSERT_TRUE(base::Is(unix.error(), e.cause)) << unix.error().Message();
      auto listen = (*c)->Listen(e.ctx, "tcp4", "127.0.0.1:0");
      ASSERT_FALSE(listen);
      ASSERT_TRUE(base::Is(listen.error(), e.cause)) << listen.error().Message();
      base::Error alive = (*c)->KeepAlive(e.ctx);
      ASSERT_TRUE(base::Is(alive, e.cause)) << alive.Message();
    }
  }
  release();
  // The connection goes on working for a live call.
  auto ok = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  EXPECT_TRUE(ok) << ok.error().Message();
  auto heard = (*c)->Listen(base::Background(), "tcp4", "127.0.0.1:0");
  EXPECT_TRUE(heard) << heard.error().Message();
}

TEST(SSHClient, ListenAcceptsConnectionsMadeOnTheWorkerSide) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  auto l = (*c)->Listen(base::Background(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message() << f.worker->Log();
  ASSERT_NE((*l)->Address(), "127.0.0.1:0");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  // The worker's loopback is this machine's: dial it as a program there would.
  auto out = base::net::DialTCP(ctx, (*l)->Address());
  ASSERT_TRUE(out) << out.error().Message();
  auto in = (*l)->Accept(ctx);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_TRUE((*out)->Write("hello"));
  ASSERT_FALSE((*out)->CloseWrite());
  auto got = base::ReadAll(**in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  ASSERT_FALSE((*l)->Close());
  auto after = (*l)->Accept(ctx);
  EXPECT_FALSE(after);
}

TEST(SSHClient, ExecGivesOutputErrorsAndExitStatus) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  auto s = (*c)->Exec(base::Background(), "read x; echo got $x; echo oops >&2; exit 3");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write("abc\n"));
  auto out = base::ReadAll(**s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "got abc\n");
  auto status = (*s)->Wait(base::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ((*s)->Stderr(), "oops\n");
}

TEST(SSHClient, KeepAliveIsAnsweredAndTimesOutWhileTheWorkerIsStopped) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->KeepAlive(base::Background()));
  ASSERT_FALSE(f.worker->Stop());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  base::Error err = (*c)->KeepAlive(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
  ASSERT_FALSE(f.worker->Continue());
  EXPECT_FALSE((*c)->KeepAlive(base::Background()));
}

TEST(SSHClient, KeepAliveAfterThePeerWentAwayReportsEOF) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  ASSERT_FALSE(f.worker->Restart({}));
  (void)(*c)->Done().Recv();
  base::Error err = (*c)->KeepAlive(base::Background());
  EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.Message();
}

TEST(SSHClient, HostKeyCallbackSeesTheWorkersKeyAndCanRefuseIt) {
  auto f = StartWorker();
  PublicKey seen;
  auto ok = Connect(f, [&](const std::string&, const std::string&, const PublicKey& k) {
    seen = k;
    return base::Error();
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(seen.AuthorizedKey(), f.worker->HostPublicKey());
  auto refused = Connect(f, [&](const std::string&, const std::string&, const PublicKey&) {
    return base::New("not this one");
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("not this one"), std::string::npos);
}

TEST(SSHClient, CloseEndsStreamsAndTheConnection) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c);
  auto s = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  ASSERT_TRUE(s);
  base::Task reader = base::Go([&] {
    char buf[16];
    auto n = (*s)->Read(buf, sizeof buf);
    EXPECT_FALSE(n);
  });
  ASSERT_FALSE((*c)->Close());
  reader.Wait();
  (void)(*c)->Done().Recv();
  EXPECT_FALSE((*s)->Write("x"));
  auto again = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  EXPECT_FALSE(again);
}

// An operation asked for while Close is under way either runs or fails with
// the connection's end; none is left waiting. Several tasks ask at once so
// that some land between the I/O task's last look at its queue and its end;
// the context only turns a hang into a failure.
TEST(SSHClient, DialAndListenRacingCloseFailInsteadOfWaiting) {
  auto f = StartWorker();
  for (int run = 0; run < 20; ++run) {
    auto c = Connect(f);
    ASSERT_TRUE(c) << c.error().Message();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto gate = base::MakeChan<base::Unit>();
    constexpr int kTasks = 8;
    auto errs = base::MakeChan<base::Error>(kTasks);
    base::WaitGroup tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.Go([&, i, c = *c] {
        (void)gate.Recv();
        base::Error err;
        if (i % 2 == 0) {
          auto s = c->Dial(ctx, "unix", "/var/run/velkor.sock");
          if (!s) err = s.error();
        } else {
          auto l = c->Listen(ctx, "tcp", "127.0.0.1:0");
          if (!l) err = l.error();
        }
        (void)errs.TrySend(err);
      });
    }
    (void)gate.Close();
    (void)(*c)->Close();
    tasks.Wait();
    for (int i = 0; i < kTasks; ++i) {
      std::optional<base::Error> err;
      ASSERT_TRUE(errs.TryRecv(&err) && err);
      ASSERT_FALSE(base::Is(*err, base::ErrDeadlineExceeded())) << "run " << run << ": " << err->Message();
    }
  }
}

// A context that ends while its channel opens wakes the wait from the task
// that ends it; that wake-up may run after the dial has returned and let go
// of the channel.
TEST(SSHClient, DialsWhoseContextEndsWhileTheyOpenEndCleanly) {
  auto f = StartWorker();
  auto c = Connect(f);
  ASSERT_TRUE(c) << c.error().Message();
  for (int run = 0; run < 200; ++run) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto gate = base::MakeChan<base::Unit>();
    // Spread over the open's length so that some ends land as it completes.
    auto delay = std::chrono::microseconds(run * 10);
    base::Task canceller = base::Go([&, cancel = cancel, delay] {
      (void)gate.Recv();
      for (auto end = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < end;) {
      }
      cancel();
    });
    (void)gate.Close();
    auto s = (*c)->Dial(ctx, "unix", "/var/run/velkor.sock");
    if (s) (void)(*s)->Close();
    else EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled())) << s.error().Message();
    canceller.Wait();
  }
  // The connection goes on working.
  auto ok = (*c)->Dial(base::Background(), "unix", "/var/run/velkor.sock");
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace rvsdk::ssh
