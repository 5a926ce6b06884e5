/*
 * Writes whole buffers to a descriptor, and shares one writer for each standard stream, made on
 * first use.
 */
#include "agent/pkg/logs/fd_writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace agent::logs {

base::Result<size_t> FdWriter::Write(const char* p, size_t n) {
  size_t done = 0;
  // A partial write advances done and the loop sends the rest. With n of 0 no system call is made.
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write fd {}: {}", fd_, std::strerror(errno));
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

std::shared_ptr<base::Writer> Stdout() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<base::Writer> Stderr() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

}  // namespace agent::logs
