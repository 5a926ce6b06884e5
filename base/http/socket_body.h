// Bodies that move between two sockets in the kernel (splice through a
// pipe), never through a buffer of the caller's: the bytes already
// buffered go first, then the rest socket to socket.
//
// SocketBody: a body read from a socket (a server's request body, a
// client's answer body), which can move what is left of it to another
// socket itself. The transport's body writer asks for it; any other reader
// just reads. One task at a time, as for reads of the body.
//
// SocketBodySink: the server's response writer, which can take the rest of
// a length-delimited answer from a SocketBody onto its connection. The
// reverse proxy asks for it when it passes an engine answer on unedited:
//
//   if (auto* sink = dynamic_cast<SocketBodySink*>(&w))
//     if (auto* from = dynamic_cast<SocketBody*>(resp->body.get()))
//       if (auto moved = sink->MoveBodyFrom(*from, resp->content_length, &dst_failed)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/errors.h"
#include "base/net/stream.h"

namespace base::http {

class BufReader;

class SocketBody {
 public:
  virtual ~SocketBody() = default;
  // Moves the body's last n bytes to dst. Nothing when that is not done
  // here (a chunked body, n not what is left, too little to be worth it):
  // nothing was taken, read the body instead. Otherwise the outcome: no
  // error once all n bytes went, else the body's failure or dst's,
  // *dst_failed telling which.
  virtual std::optional<Error> MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) = 0;
  // Bytes of the body (framing included) already read from the socket and
  // held: some of the body is here without waiting.
  virtual size_t Held() { return 0; }
  // All that is left of the body, its end included, is held: the reads to
  // its end make none on the socket.
  virtual bool EndHeld() { return false; }
};

class SocketBodySink {
 public:
  virtual ~SocketBodySink() = default;
  // Sends the head as it stands (the status as WriteHeader set it, 200 if
  // none) and moves from's last n bytes onto the connection, when the
  // answer's framing is its Content-Length with exactly n bytes still to
  // come. Nothing when that is not done here (another framing, a HEAD
  // answer, from declines): no body byte was taken, write the body
  // instead. Otherwise the outcome as for MoveTo; after a failure the
  // connection carries no further answer.
  virtual std::optional<Error> MoveBodyFrom(SocketBody& from, int64_t n, bool* dst_failed) = 0;
};

// Fewer bytes than this left after the buffered ones are read as usual: a
// pipe and its set-up cost more than they save.
inline constexpr int64_t kSocketMoveMin = 256 * 1024;

// For SocketBody implementations: moves n body bytes read from src through
// br (what br holds first, then src's) to dst, in the kernel where src and
// dst are both sockets, else through a buffer. A Close of src or dst from
// another task ends the move. No error once all n went; else the failure,
// ErrUnexpectedEOF() when src ended first, *dst_failed telling that it was
// dst's. *moved counts what left src (held bytes included).
[[nodiscard]] Error MoveSocketBytes(BufReader& br, net::Stream& src, net::Stream& dst, int64_t n, bool* dst_failed,
                                    int64_t* moved);

// The same with nothing buffered: n bytes from src's stream to dst.
[[nodiscard]] Error MoveStreamBytes(net::Stream& src, net::Stream& dst, int64_t n, bool* dst_failed, int64_t* moved);

}  // namespace base::http
