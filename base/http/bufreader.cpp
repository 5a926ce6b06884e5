#include "base/http/bufreader.h"

#include <cstring>

namespace base::http {

namespace {
constexpr size_t kChunk = 32 * 1024;
}

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Sentinel("http: message head too large"));
  return e;
}

BufReader::BufReader(Reader* src, size_t max) : src_(src), max_(max) {}

Error BufReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ - start_ >= max_) return ErrBufferFull();
  // Keep a free tail of at least one chunk, moving held bytes to the front
  // before growing.
  if (buf_.size() - end_ < kChunk) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < kChunk) buf_.resize(std::min(max_, end_ + kChunk));
  }
  size_t room = buf_.size() - end_;
  if (room == 0) return ErrBufferFull();
  auto n = src_->Read(buf_.data() + end_, room);
  if (!n) return n.error();
  end_ += *n;
  return Error();
}

Result<size_t> BufReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= kChunk) return src_->Read(p, n);
    if (auto err = Fill()) return err;
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(p, buf_.data() + start_, k);
  start_ += k;
  return k;
}

std::string BufReader::TakeBuffered() {
  std::string out(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

}  // namespace base::http
