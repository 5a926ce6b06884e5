#include <vector>

#include "base/clock.h"
#include "base/http/transport_conn.h"

namespace base::http {

std::shared_ptr<Transport::Conn> Transport::Pool::Take(const std::string& key) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    c = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) idle.erase(it);
    --count;
  }
  if (c->timer) base::detail::CancelScheduled(c->timer);
  c->timer = 0;
  return c;
}

void Transport::Pool::Put(std::shared_ptr<Conn> c, const TransportOptions& o) {
  std::vector<std::shared_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto& q = idle[c->key];
    size_t per_host = o.max_idle_conns_per_host > 0 ? static_cast<size_t>(o.max_idle_conns_per_host) : 2;
    if (q.size() >= per_host) {
      drop.push_back(c);
    } else {
      c->seq = ++seq;
      q.push_back(c);
      ++count;
      if (o.idle_conn_timeout.count() > 0) {
        std::weak_ptr<Pool> w = weak_from_this();
        std::string key = c->key;
        Conn* raw = c.get();
        c->timer = base::detail::ScheduleAt(std::chrono::steady_clock::now() + o.idle_conn_timeout,
                                            [w, key, raw] {
                                              if (auto p = w.lock()) p->Expire(key, raw);
                                            });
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
  for (auto& d : drop) {
    if (d->timer) base::detail::CancelScheduled(d->timer);
    d->stream->Close().Ignore();
  }
}

void Transport::Pool::Expire(const std::string& key, Conn* raw) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& q = it->second;
    for (auto qi = q.begin(); qi != q.end(); ++qi) {
      if (qi->get() == raw) {
        c = *qi;
        q.erase(qi);
        --count;
        break;
      }
    }
    if (q.empty()) idle.erase(it);
  }
  if (c) c->stream->Close().Ignore();
}

void Transport::Pool::CloseAll() {
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    all.swap(idle);
    count = 0;
  }
  for (auto& [k, q] : all) {
    for (auto& c : q) {
      if (c->timer) base::detail::CancelScheduled(c->timer);
      c->stream->Close().Ignore();
    }
  }
}

}  // namespace base::http
