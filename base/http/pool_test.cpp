// The client's pool of idle connections, driven directly: its limits hold
// across shards and tasks, and no connection is ever with two callers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/http/transport_conn.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "base/url/url.h"

namespace base::http {
namespace {

using Conn = Transport::Conn;
using Pool = Transport::Pool;

// The pool's keys: one address however the URL spells it.
TEST(PoolKey, CanonicalAddrLowersTheHostAndFillsThePort) {
  struct Case {
    const char* url;
    const char* addr;
  };
  for (const Case& c : {Case{"http://LocalHost/x", "localhost:80"}, Case{"https://Example.COM", "example.com:443"},
                        Case{"http://h:8080", "h:8080"}, Case{"https://[::1]/", "[::1]:443"},
                        Case{"http://[FE80::1]:99", "[fe80::1]:99"}}) {
    auto u = url::Parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(CanonicalAddr(*u), c.addr) << c.url;
  }
}

// A kept connection and the server's end of it, which sees it closed.
struct Pair {
  std::shared_ptr<Conn> conn;
  net::StreamPtr peer;
};

Pair NewPair(const std::shared_ptr<Pool>& pool, const std::string& key) {
  auto p = net::StreamPair();
  EXPECT_TRUE(p.ok());
  auto c = std::make_shared<Conn>(p->first);
  c->key = key;
  c->pool = pool;
  return Pair{c, p->second};
}

// The server's end reads the end of the stream: the pool closed it.
bool ClosedByPool(const Pair& p) {
  char b;
  auto n = p.peer->Read(&b, 1);
  return !n.ok() && Is(n.error(), ErrEOF());
}

PoolLimits Limits(int total, int per_host) {
  PoolLimits l;
  l.max_idle_conns = total;
  l.max_idle_conns_per_host = per_host;
  l.idle_conn_timeout = std::chrono::seconds(90);
  return l;
}

// Puts on tasks of their own, so the connections land in several shards.
void PutOnTasks(const std::shared_ptr<Pool>& pool, const std::vector<Pair>& pairs, const PoolLimits& l) {
  for (const auto& p : pairs) Go([pool, c = p.conn, l] { pool->Put(c, l); }).Wait();
}

TEST(ClientPool, ConcurrentTakesAndPutsNeverShareAConnection) {
  auto pool = std::make_shared<Pool>();
  const PoolLimits l = Limits(100, 8);
  std::vector<Pair> pairs;
  std::map<Conn*, std::unique_ptr<std::atomic<int>>> holders;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back(NewPair(pool, "k"));
    holders[pairs.back().conn.get()] = std::make_unique<std::atomic<int>>(0);
  }
  PutOnTasks(pool, pairs, l);
  ASSERT_EQ(pool->Idle(), 8u);

  std::atomic<int> shared{0}, taken{0};
  std::vector<Task> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(Go([&] {
      for (int i = 0; i < 2000; ++i) {
        auto c = pool->Take("k");
        if (!c) continue;
        taken.fetch_add(1);
        auto& h = *holders.at(c.get());
        if (h.fetch_add(1) != 0) shared.fetch_add(1);
        // Held a while, as a request would, so a second holder would show.
        for (int k = 0; k < 200; ++k) {
          if (h.load() != 1) shared.fetch_add(1);
        }
        h.fetch_sub(1);
        pool->Put(std::move(c), l);
      }
    }));
  }
  for (auto& t : tasks) t.Wait();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(taken.load(), 0);
  // Every connection came back once, and none was closed on the way.
  EXPECT_EQ(pool->Idle(), 8u);
  std::set<Conn*> back;
  while (auto c = pool->Take("k")) {
    EXPECT_TRUE(back.insert(c.get()).second);
    EXPECT_TRUE(c->stream->Write("x").ok());
  }
  EXPECT_EQ(back.size(), 8u);
  pool->CloseAll();
}

TEST(ClientPool, LimitsHoldOverAllShards) {
  {
    // Per host: the connections past the limit are closed, whichever task
    // hands them back.
    auto pool = std::make_shared<Pool>();
    std::vector<Pair> pairs;
    for (int i = 0; i < 12; ++i) pairs.push_back(NewPair(pool, "a"));
    PutOnTasks(pool, pairs, Limits(100, 3));
    EXPECT_EQ(pool->Idle(), 3u);
    int closed = 0;
    for (size_t i = 3; i < pairs.size(); ++i) closed += ClosedByPool(pairs[i]) ? 1 : 0;
    EXPECT_EQ(closed, 9);
    pool->CloseAll();
    EXPECT_EQ(pool->Idle(), 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(ClosedByPool(pairs[i])) << i;
  }
  {
    // In total: the ones idle the longest go first, whatever their host.
    auto pool = std::make_shared<Pool>();
    std::vector<Pair> a, b;
    for (int i = 0; i < 3; ++i) a.push_back(NewPair(pool, "a"));
    for (int i = 0; i < 3; ++i) b.push_back(NewPair(pool, "b"));
    PutOnTasks(pool, a, Limits(4, 10));
    PutOnTasks(pool, b, Limits(4, 10));
    EXPECT_EQ(pool->Idle(), 4u);
    EXPECT_TRUE(ClosedByPool(a[0]));
    EXPECT_TRUE(ClosedByPool(a[1]));
    EXPECT_EQ(pool->Take("a"), a[2].conn);
    EXPECT_FALSE(pool->Take("a"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool->Take("b")) << i;
    EXPECT_EQ(pool->Idle(), 0u);
  }
  {
    // Once its transport has ended, the pool keeps nothing handed back.
    auto pool = std::make_shared<Pool>();
    auto p = NewPair(pool, "a");
    pool->Shutdown();
    pool->Put(p.conn, Limits(100, 3));
    EXPECT_EQ(pool->Idle(), 0u);
    EXPECT_TRUE(ClosedByPool(p));
  }
}

TEST(ClientPool, AHangUpDropsAConnectionFromAnyShard) {
  auto pool = std::make_shared<Pool>();
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(NewPair(pool, "k"));
  PutOnTasks(pool, pairs, Limits(100, 4));
  ASSERT_EQ(pool->Idle(), 4u);
  // The server ends its sending on two; the shared watcher drops them on
  // its own task, and the server then reads the end of its stream.
  auto dropped = MakeChan<Unit>(2);
  std::vector<Task> peers;
  for (int i : {1, 2}) {
    pairs[i].peer->CloseWrite().Ignore();
    peers.push_back(Go([p = pairs[i], dropped] {
      if (ClosedByPool(p)) dropped.TrySend(Unit{});
    }));
  }
  for (int i = 0; i < 2; ++i) {
    bool got = false;
    Select(OnRecv(dropped, [&](std::optional<Unit> v) { got = v.has_value(); }),
           OnRecv(RealClock().After(std::chrono::seconds(30))));
    ASSERT_TRUE(got) << i;
  }
  for (auto& t : peers) t.Wait();
  EXPECT_EQ(pool->Idle(), 2u);
  auto x = pool->Take("k");
  auto y = pool->Take("k");
  ASSERT_TRUE(x && y);
  for (const auto& c : {x, y}) EXPECT_TRUE(c == pairs[0].conn || c == pairs[3].conn);
  EXPECT_FALSE(pool->Take("k"));
}

}  // namespace
}  // namespace base::http
