// One load per key however many callers ask at once. SingleFlight joins
// concurrent calls for a key into one run; Memoizer adds a Cache so that a
// successful load is kept (errors are never kept: the next caller retries).
//
//   base::Memoizer<Mapping> mappings;                // entries never expire
//   auto m = mappings.Memoize("8080", [&] { return Listen(8080); });
//   if (!m) return m.error();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cache.h"
#include "base/clock.h"
#include "base/result.h"

namespace base {

template <typename V>
class SingleFlight {
 public:
  // Runs fn and returns its result, unless a run for key is already under
  // way: then waits for that run (without a time limit) and returns its
  // result. Runs for different keys do not wait for one another. When fn
  // throws, the exception goes to its caller and the waiters get an error.
  // Precondition: fn does not call Do for the same key (it would wait for
  // itself).
  Result<V> Do(const std::string& key, const std::function<Result<V>()>& fn) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->waiters;
      cv_.notify_all();
      cv_.wait(lk, [&] { return c->result.has_value(); });
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
    std::optional<Result<V>> r;
    try {
      r.emplace(fn());
    } catch (...) {
      Finish(key, c, Result<V>(Errorf("load of {} failed with an exception", Quote(key))));
      throw;
    }
    Finish(key, c, *r);
    return std::move(*r);
  }

  // Test aid: waits (at most timeout) until n callers wait on the run for
  // key; false on timeout.
  bool BlockUntilWaiters(const std::string& key, size_t n, Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      auto it = calls_.find(key);
      return it != calls_.end() && it->second->waiters >= n;
    });
  }

 private:
  struct Call {
    std::optional<Result<V>> result;
    size_t waiters = 0;
  };
  void Finish(const std::string& key, const std::shared_ptr<Call>& c, Result<V> r) {
    std::lock_guard<std::mutex> lk(mu_);
    c->result.emplace(std::move(r));
    calls_.erase(key);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

template <typename V>
class Memoizer {
 public:
  // Loaded values expire ttl after they were stored (kNoExpiry: never).
  explicit Memoizer(Duration ttl = kNoExpiry, Clock& clock = RealClock()) : cache_(ttl, clock) {}

  // The cached value for key, else the result of loader, run once for all
  // concurrent callers of key; a success is cached, an error returned to
  // every waiting caller and not cached.
  Result<V> Memoize(const std::string& key, const std::function<Result<V>()>& loader) {
    if (auto v = cache_.Get(key)) return std::move(*v);
    return flight_.Do(key, [&]() -> Result<V> {
      // A run that ended between the lookup above and this one stored it.
      if (auto v = cache_.Get(key)) return std::move(*v);
      Result<V> r = loader();
      if (r.ok()) cache_.Set(key, *r);
      return r;
    });
  }

  // The cache behind the memoizer: Delete, Items, SetOnEvicted, cleanup.
  Cache<V>& cache() { return cache_; }

  // Test aid, as SingleFlight::BlockUntilWaiters.
  bool BlockUntilWaiters(const std::string& key, size_t n, Duration timeout = std::chrono::seconds(10)) {
    return flight_.BlockUntilWaiters(key, n, timeout);
  }

 private:
  Cache<V> cache_;
  SingleFlight<V> flight_;
};

}  // namespace base
