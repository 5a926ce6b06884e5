#include "base/http/bufreader.h"

#include <cstring>

namespace base::http {

namespace {
// The first allocation; the buffer doubles from there while a head needs
// more, so an idle connection holds little.
constexpr size_t kStart = 4 * 1024;
}  // namespace

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Sentinel("http: message head too large"));
  return e;
}

BufReader::BufReader(Reader* src, size_t max) : src_(src), max_(max) {}

BufReader::BufReader(Reader* src, std::string buffered, size_t max)
    : src_(src), max_(max), buf_(std::move(buffered)), end_(buf_.size()) {}

Error BufReader::MakeRoom() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large head is gone; the connection goes back to a small buffer.
    if (buf_.size() > 16 * kStart) std::string().swap(buf_);
  }
  if (end_ - start_ >= max_) return ErrBufferFull();
  if (end_ == buf_.size()) {
    // Move held bytes to the front before growing.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(max_, std::max(kStart, buf_.size() * 2)));
  }
  if (buf_.size() == end_) return ErrBufferFull();
  return Error();
}

Error BufReader::Fill() {
  if (auto err = MakeRoom()) return err;
  auto n = src_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return n.error();
  end_ += *n;
  return Error();
}

Result<size_t> BufReader::FillWith(const std::function<Result<size_t>(char*, size_t)>& read) {
  if (auto err = MakeRoom()) return err;
  auto n = read(buf_.data() + end_, buf_.size() - end_);
  if (n) end_ += *n;
  return n;
}

Result<size_t> BufReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= kStart) return src_->Read(p, n);
    if (auto err = Fill()) return err;
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(p, buf_.data() + start_, k);
  start_ += k;
  return k;
}

Result<size_t> BufReader::ReadThrough(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ != end_ || MakeRoom()) return Read(p, n);
  std::span<char> parts[2] = {{p, n}, {buf_.data() + end_, buf_.size() - end_}};
  auto got = src_->ReadV(parts, 2);
  if (!got || *got <= n) return got;
  end_ += *got - n;
  return n;
}

Result<size_t> BufReader::ReadV(const std::span<char>* parts, size_t n) {
  if (start_ != end_) return Reader::ReadV(parts, n);
  return src_->ReadV(parts, n);
}

void BufReader::Unread(std::string_view a, std::string_view b) {
  size_t k = a.size() + b.size();
  if (k == 0) return;
  if (start_ < k) {
    size_t held = end_ - start_;
    std::string grown(std::max(kStart, k + held), '\0');
    std::memcpy(grown.data() + k, buf_.data() + start_, held);
    buf_.swap(grown);
    start_ = k;
    end_ = k + held;
  }
  start_ -= k;
  std::memcpy(buf_.data() + start_, a.data(), a.size());
  std::memcpy(buf_.data() + start_ + a.size(), b.data(), b.size());
}

void BufReader::Release() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  std::string().swap(buf_);
}

std::string BufReader::TakeBuffered() {
  std::string out(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

}  // namespace base::http
