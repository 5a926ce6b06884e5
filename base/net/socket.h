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

#include <utility>

#include "base/net/stream.h"

namespace base::net {

// Wraps a connected stream socket (TCP or unix) that the stream owns from
// then on. The socket may be blocking or not; it is made blocking.
StreamPtr NewSocketStream(int fd);

// Two connected ends of a unix socketpair. Fails only when the process is
// out of descriptors.
[[nodiscard]] Result<std::pair<StreamPtr, StreamPtr>> StreamPair();

}  // namespace base::net
