#include "base/http/buffered_stream.h"

#include <cstring>

namespace base::http {

BufferedStream::BufferedStream(net::StreamPtr conn, std::string buffered, std::shared_ptr<Reader> reader)
    : conn_(std::move(conn)), reader_(std::move(reader)), buffered_(std::move(buffered)) {}

Result<size_t> BufferedStream::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pos_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - pos_);
      std::memcpy(p, buffered_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buffered_.size()) {
        buffered_.clear();
        buffered_.shrink_to_fit();
        pos_ = 0;
      }
      return k;
    }
  }
  if (reader_) return reader_->Read(p, n);
  return conn_->Read(p, n);
}

net::StreamPtr WithBufferedBytes(net::StreamPtr conn, std::string buffered) {
  if (buffered.empty()) return conn;
  return std::make_shared<BufferedStream>(std::move(conn), std::move(buffered));
}

}  // namespace base::http
