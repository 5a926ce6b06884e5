// An in-memory cache of values by key, each entry with its own expiry
// (the cache's default or one given to Set), safe for concurrent use.
//
//   base::Cache<Ports> ports(std::chrono::hours(1));   // default expiry
//   ports.SetOnEvicted([](const std::string& k, const Ports& v) { ... });
//   ports.Set("abc", p);
//   if (auto v = ports.Get("abc")) use(*v);
//
// Expired entries are dropped when found by Get, by DeleteExpired() and by
// RunCleanup(); each one dropped, or deleted, is passed to the eviction
// callback, which runs without the cache's lock held (it may use the cache).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace base {

// Expiry arguments of Cache: the cache's default, or never.
inline constexpr Duration kDefaultExpiry{0};
inline constexpr Duration kNoExpiry{-1};

template <typename V>
class Cache {
 public:
  using OnEvicted = std::function<void(const std::string& key, const V& value)>;

  // Entries expire default_ttl after they are set (kNoExpiry: never).
  // clock must outlive the cache.
  explicit Cache(Duration default_ttl = kNoExpiry, Clock& clock = RealClock())
      : default_ttl_(default_ttl == kDefaultExpiry ? kNoExpiry : default_ttl), clock_(clock) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Called for every entry that expires or is deleted (not for one that
  // Set replaces).
  void SetOnEvicted(OnEvicted fn) {
    std::lock_guard<std::mutex> lk(mu_);
    on_evicted_ = std::move(fn);
  }

  // Stores value under key for ttl: kDefaultExpiry for the cache's default,
  // kNoExpiry (or any negative value, or one past a century) for never.
  void Set(const std::string& key, V value, Duration ttl = kDefaultExpiry) {
    if (ttl == kDefaultExpiry) ttl = default_ttl_;
    std::optional<Time> expires;
    // Past a century is never; the cap also keeps the sum from overflowing.
    if (ttl > Duration(0) && ttl < std::chrono::hours(24 * 365 * 100)) expires = clock_.Now() + ttl;
    std::lock_guard<std::mutex> lk(mu_);
    items_.insert_or_assign(key, Entry{std::move(value), expires});
  }

  // The value under key, or nullopt when there is none or it has expired.
  std::optional<V> Get(const std::string& key) {
    Time now = clock_.Now();
    std::optional<V> found;
    std::optional<V> expired;
    OnEvicted evict;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return std::nullopt;
      if (!Expired(it->second, now)) return it->second.value;
      expired = std::move(it->second.value);
      items_.erase(it);
      evict = on_evicted_;
    }
    if (evict) evict(key, *expired);
    return std::nullopt;
  }

  // Removes key; returns whether it held an entry (expired or not).
  bool Delete(const std::string& key) {
    std::optional<V> old;
    OnEvicted evict;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return false;
      old = std::move(it->second.value);
      items_.erase(it);
      evict = on_evicted_;
    }
    if (evict) evict(key, *old);
    return true;
  }

  // Removes every expired entry.
  void DeleteExpired() {
    Time now = clock_.Now();
    std::vector<std::pair<std::string, V>> gone;
    OnEvicted evict;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (Expired(it->second, now)) {
          gone.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      evict = on_evicted_;
    }
    if (evict)
      for (const auto& [k, v] : gone) evict(k, v);
  }

  // Calls DeleteExpired every interval until ctx ends; returns ctx's error.
  // Run it on a task of its own. A zero or negative interval cleans nothing.
  Error RunCleanup(const Context& ctx, Duration interval) {
    if (interval <= Duration(0)) {
      (void)ctx.Done().Recv();
      return ctx.Err();
    }
    auto ticker = clock_.NewTicker(interval);
    for (;;) {
      bool ended = false;
      Select(OnRecv(ticker->C()), OnDone(ctx, [&] { ended = true; }));
      if (ended) return ctx.Err();
      DeleteExpired();
    }
  }

  // A copy of the entries that have not expired.
  std::map<std::string, V> Items() {
    Time now = clock_.Now();
    std::map<std::string, V> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [k, e] : items_)
      if (!Expired(e, now)) out.emplace(k, e.value);
    return out;
  }

  // The number of entries held, expired ones not yet removed included.
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    V value;
    std::optional<Time> expires;
  };
  static bool Expired(const Entry& e, Time now) { return e.expires && now >= *e.expires; }

  const Duration default_ttl_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> items_;
  OnEvicted on_evicted_;
};

}  // namespace base
