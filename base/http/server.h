// Server: serves HTTP/1.1 on listeners (TCP or unix sockets), a task per
// connection while it has a whole request head, keep-alive between requests. Each request's context ends when
// the client goes away, when the handler returns or when the server closes.
//
//   base::http::Server srv(router);            // any Handler or HandlerFunc
//   auto l = base::net::ListenUnix("/run/x.sock");
//   base::Go([&] { srv.Serve(*l).Ignore(); });
//   ...
//   srv.Shutdown(ctx).Ignore();                 // waits for answers under way
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/net/listener.h"

namespace base::http {

// What Serve returns after Shutdown or Close: "http: Server closed".
const Error& ErrServerClosed();

// Any task may call any member at once.
class Server {
 public:
  explicit Server(HandlerPtr handler);
  explicit Server(HandlerFunc handler);
  // Closes the server (as Close) and waits until the handlers under way
  // have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The context every request context derives from (Background by
  // default); its end cancels the requests under way. Set before Serve.
  void SetBaseContext(const Context& ctx);

  // Runs check once for each connection, on its task when its first bytes
  // have come (never on the accepting task, nor again for its later
  // requests). A connection it refuses with an error has its request
  // answered 403 with the error's text and is closed; the handler never
  // sees it. Set before Serve. A TCP listener served with a check is
  // marked as serving its user alone (net::IsUserOnlyPort) while it serves.
  void SetConnCheck(std::function<Error(const net::Stream&)> check);

  // A kept connection that waits this long for its next request is closed
  // (0, the default: it is kept until the client closes it). Any time.
  void SetIdleTimeout(Duration d);

  // A request head must be whole this long after a new connection was
  // accepted, or after the first bytes of a kept connection's next
  // request; else the connection is closed (0: no limit). Until its head
  // is whole a connection waits on the shared watcher and holds no task.
  // kDefaultHeaderTimeout unless set. Any time.
  void SetHeaderTimeout(Duration d);
  static constexpr Duration kDefaultHeaderTimeout = std::chrono::seconds(60);

  // Accepts connections from l until Shutdown or Close, serving each on a
  // task while a request is under way; between requests it waits on the
  // shared watcher and holds no task. Returns ErrServerClosed() then, or
  // the listener's error. Closes l when it returns.
  [[nodiscard]] Error Serve(net::ListenerPtr l);

  // Stops accepting, closes idle connections and waits until the answers
  // under way are complete. When ctx ends first, closes everything that is
  // left (as Close) and returns ctx.Err().
  [[nodiscard]] Error Shutdown(const Context& ctx);
  // Stops accepting and closes every connection at once, cancelling the
  // requests under way. Hijacked connections are the taker's and stay open.
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::http
