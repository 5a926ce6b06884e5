// Stream: a two-way byte connection, whatever carries it (TCP, a unix
// socket, TLS, an SSH channel, a websocket). Protocol code takes a Stream or
// a Dialer, never a concrete socket, so it runs unchanged over any of them.
//
//   auto s = base::net::DialTCP(ctx, "127.0.0.1:8080");
//   if (!s) return s.error();
//   (*s)->Write("ping");
//
// Implementations: socket.h (TCP, unix sockets, StreamPair for tests) and
// tls.h; dialers in dial.h, listeners in listener.h, errors in neterror.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace base::net {

// One task may read while another writes; Close, CloseWrite and the
// watch calls may come from any task.
class Stream : public ReadCloser, public Writer {
 public:
  using Writer::Write;
  // Ends this side's sending: the peer reads EOF, reading here goes on.
  virtual Error CloseWrite() = 0;
  // Closes both directions; a Read or Write blocked on another task returns
  // with an error at once. Safe to call more than once and from any task.
  Error Close() override = 0;
  // Runs gone once, on a shared watcher task, if the peer hangs up (ends its
  // sending) or the connection fails while nobody reads: how a pool sees a
  // server close a kept connection without a task per connection. Bytes
  // that arrive unread end the watch without calling gone. Arming again
  // replaces gone. False when this stream cannot be watched so (no socket
  // under it); the caller then reads in the background instead.
  virtual bool WatchHangup(std::function<void()> gone) { return false; }
  // A server's request watch, gone being call(obj.get()) (obj held): as
  // WatchHangup, but the peer's half-close is no hang-up, only a reset or a close of both ways.
  virtual bool WatchHangupCall(std::shared_ptr<void> obj, void (*call)(void*)) {
    return WatchHangup([obj = std::move(obj), call] { call(obj.get()); });
  }
  // Runs ready once, on the same shared watcher task, when bytes arrive,
  // the peer hangs up or the connection fails: how an idle kept connection
  // waits for its next request (or its end) without a task. Replaces a
  // hang-up watch, and UnwatchHangup drops it. False when this stream
  // cannot be watched so; the caller then reads on a task of its own.
  virtual bool WatchReadable(std::function<void()> ready) { return false; }
  // Drops the watch's gone (or ready). One already started may still run,
  // so it must be safe to call late (a cancel function is).
  virtual void UnwatchHangup() {}
  // Waits at most `within` until a read would not block (bytes, the end,
  // an error), taking nothing. False when the time ran out. Streams that
  // cannot tell answer true at once, so the caller's read decides.
  virtual bool WaitReadable(Duration within) { return true; }
  // As Read, but gives up with 0 when nothing came within about `within`:
  // one call where WaitReadable and Read would take two.
  virtual Result<size_t> ReadWithin(char* p, size_t n, Duration within) {
    if (!WaitReadable(within)) return size_t{0};
    return Read(p, n);
  }
  virtual std::string LocalAddress() const { return ""; }
  virtual std::string RemoteAddress() const { return ""; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Opens a stream to an address ("host:port" for TCP, a path for a unix
// socket); the context bounds the dial only, not the stream's life.
using Dialer = std::function<Result<StreamPtr>(const Context& ctx, const std::string& network,
                                               const std::string& address)>;

}  // namespace base::net
