/*
 * Serves small reads from a buffer that is refilled only once it is empty.
 */
#include "engine/client/bufio.h"

#include <cstring>

namespace engine::client {

BufferedReader::BufferedReader(std::shared_ptr<base::Reader> src, size_t size) : src_(std::move(src)), buf_(size, '\0') {}

base::Result<size_t> BufferedReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= buf_.size()) return src_->Read(p, n);
    auto got = src_->Read(buf_.data(), buf_.size());
    if (!got) return got.error();
    start_ = 0;
    end_ = *got;
  }
  // With 3 bytes held and n = 8 this returns 3; it does not read the source to fill the rest.
  size_t k = std::min(n, end_ - start_);
  std::memcpy(p, buf_.data() + start_, k);
  start_ += k;
  return k;
}

}  // namespace engine::client
