// Socket streams: TCP and unix-socket connections as Streams, plus
// StreamPair(), two connected ends for tests of protocol code.
//
//   auto pair = base::net::StreamPair();
//   auto [a, b] = *pair;
//   a->Write("hi");            // b->Read() gets "hi"
//
// Read and Write may run on different tasks at once; Close from any task
// wakes both at once.
#pragma once

#include <functional>
#include <utility>

#include "base/net/stream.h"

namespace base::net {

// Wraps a connected stream socket (TCP or unix) that the stream owns from
// then on. The socket may be blocking or not; it is made blocking.
StreamPtr NewSocketStream(int fd);

// Two connected ends of a unix socketpair. Fails only when the process is
// out of descriptors.
[[nodiscard]] Result<std::pair<StreamPtr, StreamPtr>> StreamPair();

namespace detail {
// For relays that move bytes in the kernel (relay.h): runs fn(from_fd,
// to_fd) holding from's read side and to's write side, so no Read of from
// or Write to to runs meanwhile. A Close during fn shuts the socket, which
// wakes fn's blocked calls; the descriptor closes only after fn. False, fn
// not run, unless both are open socket streams of this file.
bool WithSocketFds(Stream& from, Stream& to, const std::function<void(int, int)>& fn);
// For protocol code that drives the socket itself (an SSH session): a
// close-on-exec duplicate of the socket under s, which the caller closes;
// -1 unless s is an open socket stream of this file. Closing s still shuts
// the socket, so the duplicate sees the end too.
int DupSocketFd(Stream& s);
}  // namespace detail

}  // namespace base::net
