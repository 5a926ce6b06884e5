// The connection layer inside Transport: a kept connection, the pool of
// idle ones, and one exchange (request out, answer head in) on a
// connection. Internal to base/http.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/bufreader.h"
#include "base/http/parser.h"
#include "base/http/transport.h"

namespace base::http {

// "host:port" of u, the port filled in from the scheme.
std::string CanonicalAddr(const url::URL& u);
// The same, appended to out.
void AppendCanonicalAddr(std::string* out, const url::URL& u);
// "Basic ..." for the URL's user and password, or "".
std::string BasicAuth(const url::URL& u);

// What the pool needs of a request's options once the request is out.
struct PoolLimits {
  int max_idle_conns = 0;
  int max_idle_conns_per_host = 0;
  Duration idle_conn_timeout{0};
  bool disable_keep_alives = false;
  static PoolLimits Of(const TransportOptions& o) {
    return PoolLimits{o.max_idle_conns, o.max_idle_conns_per_host, o.idle_conn_timeout, o.disable_keep_alives};
  }
};

// How many idle connections one key has, over all shards of the pool.
struct IdleCount {
  std::atomic<size_t> n{0};
};

// Used by one exchange at a time; the pool hands it from one to the next.
struct Transport::Conn {
  explicit Conn(net::StreamPtr s) : stream(std::move(s)), br(stream.get()) {}
  net::StreamPtr stream;
  BufReader br;
  // The answers' parser, made at the first one and reset for each next
  // one, and the room the request heads are built in: an exchange makes
  // neither anew.
  std::unique_ptr<Parser> parser;
  std::string head;
  std::string key;
  std::shared_ptr<IdleCount> host;  // the count of key, shared with the pool
  // The pool it goes back to, set when dialled: a request then touches no
  // count shared with other tasks to reach it. A pool whose transport has
  // ended closes what comes back, so this holds no cycle for long.
  std::shared_ptr<Transport::Pool> pool;
  bool reused = false;
  bool absolute_form = false;  // plain http through a proxy
  std::optional<url::URL> proxy;
  std::atomic<size_t> shard{0};  // the shard that holds it while it is idle
  MonoTime idle_since{};  // when it went into the pool
  std::atomic<uint64_t> watch_gen{0};  // which hang-up watch may drop it
};

// Idle connections by key, spread over shards so that tasks handing
// connections back and taking them do not meet on one lock: a task puts
// into and takes from its own shard first and looks into the others only
// when its own has nothing for the key. The limits (per key and in total)
// are atomic counts beside the shards. Expiry costs no timer per
// connection: Take checks the time of the last use, and one sweep at a
// time, scheduled while the pool holds anything, closes what nobody took.
// An idle connection holds no task: the shared watcher sees its server
// hang up and drops it at once (the watch stays armed in the kernel
// between uses, so a request costs no system call for it). A connection is
// in at most one shard's list, and leaves it only under that shard's lock,
// so no two callers get it. Any task may call it.
struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  static constexpr size_t kShards = 16;

  // The most recently idle connection for key that is within its idle
  // time (of the caller's shard, else of another), or null.
  std::shared_ptr<Conn> Take(std::string_view key);
  // Keeps c for reuse within the limits, else closes it.
  void Put(std::shared_ptr<Conn> c, const PoolLimits& o);
  void CloseAll();
  // CloseAll, and from then on every connection handed back is closed.
  void Shutdown();
  // The server hung up on c while the watch of generation gen was on.
  void Drop(const std::shared_ptr<Conn>& c, uint64_t gen);
  // The idle count shared by the connections of key.
  std::shared_ptr<IdleCount> CountOf(const std::string& key);
  // Idle connections held now (for tests).
  size_t Idle() const { return count.load(); }

  // Closes connections past their idle time; runs on the timer task.
  void Sweep();
  void ScheduleSweep(MonoTime when);

  struct alignas(64) Shard {
    std::mutex mu;  // guards idle
    std::map<std::string, std::vector<std::shared_ptr<Conn>>, std::less<>> idle;  // oldest first
  };
  Shard shards[kShards];

  alignas(64) std::atomic<size_t> count{0};  // idle connections in all shards
  // Read by every request; kept off the line that count's updates move.
  alignas(64) std::atomic<Duration::rep> timeout{0};  // the idle time of the last Put's limits
  std::atomic<bool> sweep_scheduled{false};
  std::atomic<bool> closed{false};  // set by Shutdown

  std::mutex counts_mu;  // guards counts; taken when a connection is dialled
  std::map<std::string, std::weak_ptr<IdleCount>, std::less<>> counts;

 private:
  std::shared_ptr<Conn> TakeFrom(Shard& s, std::string_view key, Duration limit,
                                 std::vector<std::shared_ptr<Conn>>* expired);
  // Removes the connection idle the longest; false when there is none.
  bool EvictOldest(std::vector<std::shared_ptr<Conn>>* drop);
  void Uncount(Conn& c);
};

// A value handed from one task to the next.
struct Attempt {
  Result<ResponsePtr> result;
  bool retryable = false;  // failed before the server can have acted
};

// Sends req (with body, which may be a fresh copy) on c and reads the
// answer's head; the answer's body holds the connection until it is done.
Attempt DoExchange(const std::shared_ptr<Transport::Conn>& c, const RequestPtr& req, BodyPtr body,
                   const TransportOptions& o);

}  // namespace base::http
