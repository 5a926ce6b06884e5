/*
 * Accepts connections, tracks them until they end, and stops the server gently or at once. Serve
 * registers its listener and enters each accepted stream in the conns map as a ServerConn; a sweep
 * that reschedules itself closes those past their idle or header time-out. Shutdown and Close set
 * closing under the state's mutex before they close listeners and connections, and Shutdown then
 * waits for the map to empty. Parked connections are collected under that mutex but ended after
 * its release, because End locks it again to leave the map.
 */
#include "base/http/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/http/server_conn.h"
#include "base/clock.h"
#include "base/net/addr.h"
#include "base/net/neterror.h"
#include "base/net/peer_owner.h"
#include "base/task.h"

namespace base::http {

const Error& ErrServerClosed() {
  static const Error& e = *new Error(Sentinel("http: Server closed"));
  return e;
}

namespace {

// Accept failures that pass (a descriptor limit, an aborted handshake):
// the server waits a little and accepts again, as long-running servers do.
bool TemporaryAcceptError(const Error& err) {
  switch (net::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Only the first Serve derives ctx from base; later listeners share it, and a base set afterwards
// has no effect on it.
void Server::State::StartLocked() {
  if (cancel) return;
  auto [c, f] = WithCancel(base);
  ctx = c;
  cancel = f;
}

// Returns the connections that were parked. They have no task to end them, so the caller must call
// End on each once mu is released; the others leave the map from their own task.
std::vector<std::shared_ptr<ServerConn>> Server::State::CloseConnsLocked(bool all) {
  std::vector<std::shared_ptr<ServerConn>> parked;
  for (const auto& l : listeners) l->Close().Ignore();
  for (auto& [p, c] : conns)
    if (c->CloseIf(all)) parked.push_back(c);
  return parked;
}

void Server::State::ScheduleSweepLocked() {
  if ((idle_timeout.count() <= 0 && header_timeout.count() <= 0) || sweep_scheduled) return;
  sweep_scheduled = true;
  // A quarter of the shorter time-out between sweeps: a connection goes at
  // most that much past its time.
  Duration shorter = idle_timeout.count() <= 0     ? header_timeout
                     : header_timeout.count() <= 0 ? idle_timeout
                                                   : std::min(idle_timeout, header_timeout);
  // With a 60 s header limit and no idle limit this gives 15 s. The 5 ms floor keeps tiny
  // time-outs from sweeping without pause: 8 ms would otherwise give 2 ms.
  Duration every = std::max<Duration>(shorter / 4, std::chrono::milliseconds(5));
  // A pending sweep must not keep the state alive after the server is gone.
  std::weak_ptr<State> w = weak_from_this();
  base::detail::ScheduleAt(std::chrono::steady_clock::now() + every, [w] {
    if (auto st = w.lock()) st->Sweep();
  });
}

void Server::State::Sweep() {
  std::vector<std::shared_ptr<ServerConn>> parked;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Cleared before anything else, or the call below that schedules the next sweep would return
    // at once.
    sweep_scheduled = false;
    if (closing || (idle_timeout.count() <= 0 && header_timeout.count() <= 0)) return;
    MonoTime now = std::chrono::steady_clock::now();
    // A time-out of 0 puts its cutoff at now, which would condemn waiting connections, so these
    // flags keep a disabled limit out of the test.
    const bool idle = idle_timeout.count() > 0, head = header_timeout.count() > 0;
    MonoTime idle_cutoff = now - idle_timeout, head_cutoff = now - header_timeout;
    for (auto& [p, c] : conns)
      if ((idle && c->CloseIfIdleSince(idle_cutoff)) || (head && c->CloseIfHeadSince(head_cutoff)))
        parked.push_back(c);
    // Busy connections too: one that keeps its task between requests never
    // parks, so only this sweep sees it go idle.
    if (conns.size() > parked.size()) ScheduleSweepLocked();
  }
  // Until End runs these are still in conns, which is why the count above subtracts them.
  for (auto& c : parked) c->End();
}

Server::Server(HandlerPtr handler) : state_(std::make_shared<State>()) { state_->handler = std::move(handler); }

Server::Server(HandlerFunc handler) : Server(MakeHandler(std::move(handler))) {}

Server::~Server() {
  Close().Ignore();
  // Handlers may use what the server's owner is about to destroy.
  std::unique_lock<std::mutex> lk(state_->mu);
  // Each connection notifies cv as it leaves the map, so the wait ends with the last one.
  state_->cv.wait(lk, [&] { return state_->conns.empty(); });
}

// A sweep already pending keeps its time; the new value is first applied when it runs.
void Server::SetIdleTimeout(Duration d) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->idle_timeout = d;
  state_->ScheduleSweepLocked();
}

void Server::SetHeaderTimeout(Duration d) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->header_timeout = d;
  state_->ScheduleSweepLocked();
}

namespace {
// The port of a TCP listener's "127.0.0.1:8080" or "[::1]:8080"; 0 for a
// unix socket's path.
uint16_t ListenerPort(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return 0;
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  // "80x" stops the parse at the x, and 70000 would wrap to 4464 in the cast; both give 0 instead.
  if (hp->port.empty() || *end != '\0' || port > 65535) return 0;
  return uint16_t(port);
}
}  // namespace

void Server::SetConnCheck(std::function<Error(const net::Stream&)> check) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->conn_check = std::move(check);
}

void Server::SetBaseContext(const Context& ctx) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->base = ctx;
}

Error Server::Serve(net::ListenerPtr l) {
  Context ctx;
  // A server that checks its peers serves its user alone on this port.
  uint16_t userOnly = 0;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Checked under the same lock that registers the listener: a close either finds the listener
    // in the set or is seen here.
    if (state_->closing) {
      l->Close().Ignore();
      return ErrServerClosed();
    }
    state_->StartLocked();
    state_->listeners.insert(l);
    ctx = state_->ctx;
    if (state_->conn_check) userOnly = ListenerPort(l->Address());
  }
  net::MarkUserOnlyPort(userOnly);
  // Every return after registration goes through here, so the listener is unregistered, closed and
  // unmarked with the same port value that was marked.
  auto finish = [&](Error err) {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      state_->listeners.erase(l);
    }
    l->Close().Ignore();
    net::UnmarkUserOnlyPort(userOnly);
    return err;
  };
  Duration backoff{0};
  for (;;) {
    auto s = l->Accept(ctx);
    if (!s) {
      // Closing the server closes the listener, which also makes Accept fail; the flag tells that
      // case from a real listener error.
      bool closing;
      {
        std::lock_guard<std::mutex> lk(state_->mu);
        closing = state_->closing;
      }
      if (closing) return finish(ErrServerClosed());
      if (TemporaryAcceptError(s.error())) {
        // Repeated failures wait 5, 10, 20 ms and so on up to 1 s; a successful accept starts the
        // series again.
        backoff = backoff.count() == 0 ? Duration(5ms) : std::min<Duration>(backoff * 2, 1s);
        Sleep(ctx, backoff).Ignore();
        continue;
      }
      return finish(s.error());
    }
    backoff = Duration{0};
    auto c = std::make_shared<ServerConn>(state_, *s);
    bool closing;
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      // A close may already have walked the map, and a connection added now would be missed, so it
      // is closed here instead. Otherwise it is entered before Start, since it may finish and
      // remove itself at any moment after that.
      closing = state_->closing;
      if (!closing) {
        state_->conns[c.get()] = c;
        state_->ScheduleSweepLocked();
      }
    }
    if (closing) {
      (*s)->Close().Ignore();
      return finish(ErrServerClosed());
    }
    // Work that cannot start costs this one connection, never the server.
    if (Error err = c->Start()) {
      std::fprintf(stderr, "http: serve %s: %s\n", (*s)->RemoteAddress().c_str(), err.Message().c_str());
      c->End();
    }
  }
}

Error Server::Shutdown(const Context& ctx) {
  // The hook holds its own reference to the state, so it does not depend on this Server object.
  auto st = state_;
  auto unregister = AfterFunc(ctx, [st] {
    // Without the lock the notification could fall between the waiter's check of ctx and its
    // sleep, and be lost.
    std::lock_guard<std::mutex> lk(st->mu);
    st->cv.notify_all();
  });
  std::vector<std::shared_ptr<ServerConn>> parked;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    // Set before idle connections are closed: a connection marks itself idle and then reads this
    // flag, so one side always notices the other.
    st->closing = true;
    parked = st->CloseConnsLocked(false);
  }
  for (auto& c : parked) c->End();
  bool left;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait(lk, [&] { return st->conns.empty() || ctx.Err(); });
    // The map decides, not the context: if the last connection left just as ctx ended, the
    // shutdown still counts as complete.
    left = !st->conns.empty();
  }
  unregister();
  if (left) {
    Close().Ignore();
    return ctx.Err();
  }
  return Error();
}

Error Server::Close() {
  CancelFunc cancel;
  std::vector<std::shared_ptr<ServerConn>> parked;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->closing = true;
    parked = state_->CloseConnsLocked(true);
    cancel = state_->cancel;
  }
  for (auto& c : parked) c->End();
  // Called without the lock, since cancelling can run hooks that take mu, such as the one in
  // Shutdown. It is empty when Serve never got as far as making a context.
  if (cancel) cancel();
  return Error();
}

}  // namespace base::http
