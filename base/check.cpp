#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void FatalMessage(std::string_view message) {
  // One write, so that the line is whole even when several tasks fail at once.
  std::string line = fmt::format("fatal: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

namespace detail {

void CheckFailed(const char* condition, const char* file, int line) {
  Fatal("check failed: {} ({}:{})", condition, file, line);
}

}  // namespace detail

}  // namespace base
