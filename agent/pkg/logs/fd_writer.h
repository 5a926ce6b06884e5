// The process's standard output and standard error as base::Writers, for
// the console sinks of the logs.
#pragma once

#include <memory>

#include "base/io.h"

namespace agent::logs {

// Writes straight to a file descriptor (one write call per Write, retried
// on interruption and partial writes). Does not own the descriptor.
// Any task may call it at once; writes of concurrent callers may interleave.
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(const char* p, size_t n) override;
  using base::Writer::Write;

 private:
  int fd_;
};

std::shared_ptr<base::Writer> Stdout();
std::shared_ptr<base::Writer> Stderr();

}  // namespace agent::logs
