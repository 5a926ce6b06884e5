#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/http/transport_conn.h"

namespace base::http {

namespace {
MonoTime Now() { return std::chrono::steady_clock::now(); }

// Take and Put hold the pool's lock for a few map and deque steps, and
// every request of every task sharing a transport comes by twice: a short
// spin for it saves the futex sleep and wake that a blocked lock costs.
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
}  // namespace

std::shared_ptr<Transport::Conn> Transport::Pool::Take(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> expired;
  std::shared_ptr<Conn> c;
  {
    auto lk = LockBriefly(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& q = it->second;
    // The most recently idle one; when it is past its idle time, so are the
    // older ones before it.
    if (!q.empty()) {
      if (timeout.count() > 0 && Now() - q.back()->idle_since >= timeout) {
        count -= q.size();
        expired.assign(q.begin(), q.end());
        q.clear();
      } else {
        c = q.back();
        q.pop_back();
        --count;
      }
    }
    if (q.empty()) idle.erase(it);
  }
  for (auto& e : expired) e->stream->Close().Ignore();
  if (c) c->stream->UnwatchHangup();
  return c;
}

void Transport::Pool::Drop(const std::shared_ptr<Conn>& c, uint64_t gen) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (c->watch_gen != gen) return;
    auto it = idle.find(c->key);
    if (it == idle.end()) return;
    auto& q = it->second;
    auto pos = std::find(q.begin(), q.end(), c);
    if (pos == q.end()) return;  // in use: its exchange sees the end itself
    q.erase(pos);
    --count;
    if (q.empty()) idle.erase(it);
  }
  c->stream->Close().Ignore();
}

void Transport::Pool::Put(std::shared_ptr<Conn> c, const TransportOptions& o) {
  std::vector<std::shared_ptr<Conn>> drop;
  bool schedule = false;
  bool kept = false;
  uint64_t gen = ++c->watch_gen;
  {
    auto lk = LockBriefly(mu);
    timeout = o.idle_conn_timeout;
    auto& q = idle[c->key];
    size_t per_host = o.max_idle_conns_per_host > 0 ? static_cast<size_t>(o.max_idle_conns_per_host) : 2;
    if (q.size() >= per_host) {
      drop.push_back(c);
    } else {
      kept = true;
      c->seq = ++seq;
      c->idle_since = Now();
      q.push_back(c);
      ++count;
      // One sweep at a time for the whole pool, not a timer per connection.
      if (timeout.count() > 0 && !sweep_scheduled) {
        sweep_scheduled = true;
        schedule = true;
      }
      while (o.max_idle_conns > 0 && count > static_cast<size_t>(o.max_idle_conns)) {
        // Evict the connection idle the longest.
        auto oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
          if (!it->second.empty() && (oldest == idle.end() || it->second.front()->seq < oldest->second.front()->seq))
            oldest = it;
        }
        if (oldest == idle.end()) break;
        drop.push_back(oldest->second.front());
        oldest->second.pop_front();
        if (oldest->second.empty()) idle.erase(oldest);
        --count;
      }
    }
  }
  for (auto& d : drop) d->stream->Close().Ignore();
  if (kept) {
    // Armed once it is in the pool, so a hang-up seen at once finds it
    // there. A Take before the arming leaves a watch that finds nothing.
    std::weak_ptr<Pool> wp = weak_from_this();
    std::weak_ptr<Conn> wc = c;
    c->stream->WatchHangup([wp, wc, gen] {
      auto p = wp.lock();
      auto conn = wc.lock();
      if (p && conn) p->Drop(conn, gen);
    });
  }
  if (schedule) ScheduleSweep(Now() + o.idle_conn_timeout);
}

void Transport::Pool::ScheduleSweep(MonoTime when) {
  std::weak_ptr<Pool> w = weak_from_this();
  base::detail::ScheduleAt(when, [w] {
    if (auto p = w.lock()) p->Sweep();
  });
}

void Transport::Pool::Sweep() {
  std::vector<std::shared_ptr<Conn>> expired;
  MonoTime next{};
  bool again = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    MonoTime now = Now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      while (!q.empty() && (timeout.count() <= 0 || now - q.front()->idle_since >= timeout)) {
        expired.push_back(q.front());
        q.pop_front();
        --count;
      }
      if (!q.empty()) {
        MonoTime due = q.front()->idle_since + timeout;
        if (!again || due < next) next = due;
        again = true;
      }
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
    sweep_scheduled = again;
  }
  for (auto& e : expired) e->stream->Close().Ignore();
  if (again) ScheduleSweep(next);
}

void Transport::Pool::CloseAll() {
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    all.swap(idle);
    count = 0;
  }
  for (auto& [k, q] : all)
    for (auto& c : q) c->stream->Close().Ignore();
}

}  // namespace base::http
