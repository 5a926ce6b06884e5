#include <algorithm>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http/transport_conn.h"

namespace base::http {

namespace {
MonoTime Now() { return std::chrono::steady_clock::now(); }

// A shard's lock is held for a few map and vector steps; a short spin for
// it saves the futex sleep and wake that a blocked lock costs.
std::unique_lock<std::mutex> LockBriefly(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock<std::mutex>(m);
}

// The calling thread's own shard: threads are spread over the shards in
// the order they first come by, so tasks of one transport rarely share one.
size_t HomeShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t home = next.fetch_add(1, std::memory_order_relaxed) % Transport::Pool::kShards;
  return home;
}

size_t PerHost(const PoolLimits& o) {
  return o.max_idle_conns_per_host > 0 ? static_cast<size_t>(o.max_idle_conns_per_host) : 2;
}
}  // namespace

std::shared_ptr<IdleCount> Transport::Pool::CountOf(const std::string& key) {
  std::lock_guard<std::mutex> lk(counts_mu);
  auto it = counts.find(key);
  if (it != counts.end()) {
    if (auto c = it->second.lock()) return c;
  }
  if (counts.size() >= 64) {
    // Keys whose connections are all gone.
    for (auto i = counts.begin(); i != counts.end();) i = i->second.expired() ? counts.erase(i) : std::next(i);
  }
  auto c = std::make_shared<IdleCount>();
  counts[key] = c;
  return c;
}

// Under the lock of the shard the connection leaves, so that a hand-back
// at the same time never counts one that is already gone and is refused
// for a limit the lists do not reach.
void Transport::Pool::Uncount(Conn& c) {
  c.host->n.fetch_sub(1);
  count.fetch_sub(1);
}

std::shared_ptr<Transport::Conn> Transport::Pool::TakeFrom(Shard& s, std::string_view key, Duration limit,
                                                           std::vector<std::shared_ptr<Conn>>* expired) {
  std::shared_ptr<Conn> c;
  auto lk = LockBriefly(s.mu);
  auto it = s.idle.find(key);
  if (it == s.idle.end() || it->second.empty()) return nullptr;
  auto& q = it->second;
  // The most recently idle one; when it is past its idle time, so are the
  // older ones before it.
  if (limit.count() > 0 && Now() - q.back()->idle_since >= limit) {
    for (auto& e : q) Uncount(*e);
    expired->insert(expired->end(), q.begin(), q.end());
    q.clear();
    return nullptr;
  }
  c = std::move(q.back());
  q.pop_back();
  Uncount(*c);
  return c;
}

std::shared_ptr<Transport::Conn> Transport::Pool::Take(std::string_view key) {
  if (count.load(std::memory_order_acquire) == 0) return nullptr;
  Duration limit(timeout.load(std::memory_order_relaxed));
  std::vector<std::shared_ptr<Conn>> expired;
  std::shared_ptr<Conn> c;
  size_t home = HomeShard();
  for (size_t i = 0; i < kShards && !c; ++i) c = TakeFrom(shards[(home + i) % kShards], key, limit, &expired);
  for (auto& e : expired) e->stream->Close().Ignore();
  if (c) c->stream->UnwatchHangup();
  return c;
}

void Transport::Pool::Drop(const std::shared_ptr<Conn>& c, uint64_t gen) {
  if (c->watch_gen != gen) return;
  Shard& s = shards[c->shard.load() % kShards];
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (c->watch_gen != gen) return;
    auto it = s.idle.find(c->key);
    if (it == s.idle.end()) return;
    auto& q = it->second;
    auto pos = std::find(q.begin(), q.end(), c);
    if (pos == q.end()) return;  // in use: its exchange sees the end itself
    q.erase(pos);
    Uncount(*c);
  }
  c->stream->Close().Ignore();
}

bool Transport::Pool::EvictOldest(std::vector<std::shared_ptr<Conn>>* drop) {
  size_t best = kShards;
  std::string best_key;
  MonoTime oldest{};
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lk(shards[i].mu);
    for (auto& [k, q] : shards[i].idle) {
      if (!q.empty() && (best == kShards || q.front()->idle_since < oldest)) {
        best = i;
        best_key = k;
        oldest = q.front()->idle_since;
      }
    }
  }
  if (best == kShards) return false;
  std::shared_ptr<Conn> c;
  {
    // Still the oldest of that list, if another task took it meanwhile.
    std::lock_guard<std::mutex> lk(shards[best].mu);
    auto it = shards[best].idle.find(best_key);
    if (it == shards[best].idle.end() || it->second.empty()) return false;
    c = std::move(it->second.front());
    it->second.erase(it->second.begin());
    Uncount(*c);
  }
  drop->push_back(std::move(c));
  return true;
}

void Transport::Pool::Put(std::shared_ptr<Conn> c, const PoolLimits& o) {
  if (closed.load()) {
    c->stream->Close().Ignore();
    return;
  }
  uint64_t gen = ++c->watch_gen;
  // Once per connection, at its first hand-back.
  if (!c->host) c->host = CountOf(c->key);
  // Written only on a change, so the line stays shared between tasks.
  if (timeout.load(std::memory_order_relaxed) != o.idle_conn_timeout.count())
    timeout.store(o.idle_conn_timeout.count(), std::memory_order_relaxed);
  // Counted first, so two tasks handing back at once cannot both pass the
  // limit.
  if (c->host->n.fetch_add(1) >= PerHost(o)) {
    c->host->n.fetch_sub(1);
    c->stream->Close().Ignore();
    return;
  }
  // Counted before it can be taken, so a Take cannot bring the count
  // below zero and have a concurrent hand-back evict for a limit it
  // seems to pass.
  count.fetch_add(1);
  size_t home = HomeShard();
  {
    auto lk = LockBriefly(shards[home].mu);
    c->shard.store(home);
    c->idle_since = Now();
    auto it = shards[home].idle.find(c->key);
    if (it == shards[home].idle.end()) it = shards[home].idle.emplace(c->key, std::vector<std::shared_ptr<Conn>>{}).first;
    it->second.push_back(c);
  }
  std::vector<std::shared_ptr<Conn>> drop;
  if (o.max_idle_conns > 0) {
    // Evict the connections idle the longest. Bounded: tasks taking at the
    // same time may leave the count a step behind the lists.
    for (size_t i = 0; i < 4 * kShards && count.load() > static_cast<size_t>(o.max_idle_conns); ++i)
      if (!EvictOldest(&drop)) break;
  }
  for (auto& d : drop) d->stream->Close().Ignore();
  // A Shutdown that came meanwhile either saw it in its shard or is seen
  // here.
  if (closed.load()) {
    CloseAll();
    return;
  }
  // Armed once it is in the pool, so a hang-up seen at once finds it
  // there. A Take before the arming leaves a watch that finds nothing.
  // The connection holds its pool, so the watch holds neither.
  std::weak_ptr<Conn> wc = c;
  c->stream->WatchHangup([wc, gen] {
    if (auto conn = wc.lock(); conn && conn->pool) conn->pool->Drop(conn, gen);
  });
  // One sweep at a time for the whole pool, not a timer per connection.
  if (o.idle_conn_timeout.count() > 0 && !sweep_scheduled.load(std::memory_order_relaxed) &&
      !sweep_scheduled.exchange(true))
    ScheduleSweep(Now() + o.idle_conn_timeout);
}

void Transport::Pool::ScheduleSweep(MonoTime when) {
  std::weak_ptr<Pool> w = weak_from_this();
  base::detail::ScheduleAt(when, [w] {
    if (auto p = w.lock()) p->Sweep();
  });
}

void Transport::Pool::Sweep() {
  // Cleared first: a Put that comes after the scan of its shard schedules
  // a sweep of its own.
  sweep_scheduled.store(false);
  std::vector<std::shared_ptr<Conn>> expired;
  MonoTime next{};
  bool again = false;
  Duration limit(timeout.load(std::memory_order_relaxed));
  for (auto& s : shards) {
    std::lock_guard<std::mutex> lk(s.mu);
    MonoTime now = Now();
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      auto& q = it->second;
      size_t n = 0;
      while (n < q.size() && (limit.count() <= 0 || now - q[n]->idle_since >= limit)) Uncount(*q[n++]);
      expired.insert(expired.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
      if (!q.empty()) {
        MonoTime due = q.front()->idle_since + limit;
        if (!again || due < next) next = due;
        again = true;
      }
      it = q.empty() ? s.idle.erase(it) : std::next(it);
    }
  }
  for (auto& e : expired) e->stream->Close().Ignore();
  if (again && !sweep_scheduled.exchange(true)) ScheduleSweep(next);
}

void Transport::Pool::Shutdown() {
  closed.store(true);
  CloseAll();
}

void Transport::Pool::CloseAll() {
  for (auto& s : shards) {
    std::map<std::string, std::vector<std::shared_ptr<Conn>>, std::less<>> all;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      all.swap(s.idle);
      for (auto& [k, q] : all)
        for (auto& c : q) Uncount(*c);
    }
    for (auto& [k, q] : all)
      for (auto& c : q) c->stream->Close().Ignore();
  }
}

}  // namespace base::http
