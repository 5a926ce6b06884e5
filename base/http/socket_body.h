// SocketBody: a request body a server reads from a socket, which can move
// what is left of it to another socket itself: the bytes it has buffered,
// then the rest in the kernel (splice), never through a buffer of the
// caller's. The transport's body writer asks for it; any other reader just
// reads. One task at a time, as for reads of the body.
#pragma once

#include <cstdint>
#include <optional>

#include "base/errors.h"
#include "base/net/stream.h"

namespace base::http {

class SocketBody {
 public:
  virtual ~SocketBody() = default;
  // Moves the body's last n bytes to dst. Nothing when that is not done
  // here (a chunked body, n not what is left, too little to be worth it):
  // nothing was taken, read the body instead. Otherwise the outcome: no
  // error once all n bytes went, else the body's failure or dst's,
  // *dst_failed telling which.
  virtual std::optional<Error> MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) = 0;
};

}  // namespace base::http
