// One-way byte copies for relays between two connections (port forwards,
// the services proxy). Between two sockets a copy moves the bytes with
// splice(2) through a pipe, so they never pass through user space, or
// through a buffer that grows to a MiB under bulk traffic. Splice is the
// default and suits a one-way bulk flow (a port forward); a two-way relay
// under bulk in both directions (the services proxy) chooses the buffer:
// splice hands the socket a few pages per send, so each direction takes
// each socket's lock many times per MiB against the other one.
//
//   // one direction of a two-way relay, with the end passed on
//   base::Error err = base::net::Copy(*client, *server, {.half_close = true});
//
// One copy per direction at a time. A Close of either stream, from any
// task, ends a copy under way.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/result.h"
#include "base/net/stream.h"

namespace base::net {

enum class CopyMode {
  kSplice,  // splice where the kernel allows it, the buffer otherwise
  kBuffer,  // the buffer copy alone
};

struct CopyOptions {
  CopyMode mode = CopyMode::kSplice;
  // Half-closes the destination once the source has ended.
  bool half_close = false;
};

// Copies from the connected socket `from` to the socket `to` until from's
// end of stream. A peer that resets or has gone away (either side) ends
// the copy as an end of stream does; another failure is the error. The
// descriptors stay the caller's and must be blocking.
[[nodiscard]] Error CopySockets(int from, int to, CopyOptions o = {});

// Moves n bytes from the connected socket `from` to the socket `to`, with
// splice(2) where the kernel allows it, else through a buffer; fewer when
// from ends first (or its peer goes): the count moved. A failure is the
// error; *to_failed tells that it was to's (a peer gone on to's side
// included). The descriptors stay the caller's and must be blocking.
[[nodiscard]] Result<int64_t> CopySocketsN(int from, int to, int64_t n, bool* to_failed = nullptr);

// The same between streams: CopySockets when both are socket streams, a
// buffer copy through Read and Write otherwise. The end of stream, a
// closed stream and a peer gone are no error.
[[nodiscard]] Error Copy(Stream& from, Stream& to, CopyOptions o = {});

// Readies a socket for a relay: fixed socket buffers of a few MiB (the
// system caps them), which on loopback move more per wakeup than the
// auto-tuned ones; and, between two loopback addresses, a congestion
// control that does not pace. Failures are ignored: the socket works as
// it was.
void TuneRelaySocket(int fd);

// True when both ends of the connected TCP socket fd are loopback
// addresses (127/8, ::1, or 127/8 mapped into IPv6).
bool LoopbackPeers(int fd);

}  // namespace base::net
