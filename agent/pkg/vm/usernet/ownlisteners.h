// Whether this process listens on a TCP port: the guest's host alias leads
// to the host's loopback, where the program's own servers (the endpoint, the
// web terminal, the sign-in callback) answer with the user's power. Those
// are refused to the guest whatever it sends; other host services are not.
//
//   if (usernet::ProcessListensOn(port)) ... refuse the guest's SYN
//
// Reads /proc on every call (a few small files); safe from any task.
#pragma once

#include <cstdint>

namespace agent::vm::usernet {

// True when a listening TCP socket (IPv4 or IPv6, any local address) on
// port is one of this process's descriptors. Unreadable /proc counts as
// listening: the guest is refused rather than let through unchecked.
bool ProcessListensOn(uint16_t port);

}  // namespace agent::vm::usernet
