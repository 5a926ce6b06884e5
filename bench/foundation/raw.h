// Raw-socket baselines: the same bytes over plain unix sockets with no HTTP
// layer, to measure the foundation against.
#pragma once

#include <cstddef>
#include <string>

namespace bench::raw {

// The bytes of one /_ping exchange as the HTTP client and server send them.
extern const std::string kPingRequest;
extern const std::string kPingAnswer;

int ListenUnix(const std::string& path);
int DialUnix(const std::string& path);
// Writes all of p; false on error.
bool WriteAll(int fd, const char* p, size_t n);

// Serves pings on l with a thread per connection until l is closed.
void ServePingThreads(int l);
// Serves pings on l from one epoll loop (no thread per connection) until
// stop_fd becomes readable.
void ServePingEpoll(int l, int stop_fd);
// One ping exchange on fd; false on error.
bool Ping(int fd);

}  // namespace bench::raw
