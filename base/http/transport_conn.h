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

#include "base/clock.h"
#include "base/http/bufreader.h"
#include "base/http/transport.h"

namespace base::http {

// "host:port" of u, the port filled in from the scheme.
std::string CanonicalAddr(const url::URL& u);
// "Basic ..." for the URL's user and password, or "".
std::string BasicAuth(const url::URL& u);

// Used by one exchange at a time; the pool hands it from one to the next.
struct Transport::Conn {
  explicit Conn(net::StreamPtr s) : stream(std::move(s)), br(stream.get()) {}
  net::StreamPtr stream;
  BufReader br;
  std::string key;
  bool reused = false;
  bool absolute_form = false;  // plain http through a proxy
  std::optional<url::URL> proxy;
  uint64_t seq = 0;
  MonoTime idle_since{};  // when it went into the pool
  std::atomic<uint64_t> watch_gen{0};  // which hang-up watch may drop it
};

// Idle connections by key. Expiry costs no timer per connection: Take
// checks the time of the last use, and one sweep at a time, scheduled while
// the pool holds anything, closes what nobody took. An idle connection
// holds no task: the shared watcher sees its server hang up and drops it
// at once (the watch stays armed in the kernel between uses, so a request
// costs no system call for it). Any task may call it.
struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  // The most recently idle connection for key that is within its idle
  // time, or null.
  std::shared_ptr<Conn> Take(const std::string& key);
  // Keeps c for reuse within the limits of o, else closes it.
  void Put(std::shared_ptr<Conn> c, const TransportOptions& o);
  void CloseAll();
  // The server hung up on c while the watch of generation gen was on.
  void Drop(const std::shared_ptr<Conn>& c, uint64_t gen);

  // Closes connections past their idle time; runs on the timer task.
  void Sweep();
  void ScheduleSweep(MonoTime when);

  std::mutex mu;  // guards everything below
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle;  // oldest first
  size_t count = 0;
  uint64_t seq = 0;
  Duration timeout{0};  // the idle time of the last Put's options
  bool sweep_scheduled = false;
};

// A value handed from one task to the next.
struct Attempt {
  Result<ResponsePtr> result;
  bool retryable = false;  // failed before the server can have acted
};

// Sends req (with body, which may be a fresh copy) on c and reads the
// answer's head; the answer's body holds the connection until it is done.
Attempt DoExchange(const std::shared_ptr<Transport::Conn>& c, const std::weak_ptr<Transport::Pool>& pool,
                   const RequestPtr& req, BodyPtr body, const TransportOptions& o);

}  // namespace base::http
