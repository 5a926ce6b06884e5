/*
 * Keeps bytes that were read but not yet taken in buf_ from start_ to end_, with free room from
 * end_ to cap_. Fill and FillWith have MakeRoom rewind, compact or grow the buffer, then append
 * one read at end_; the reading calls take from start_. With nothing held, large reads bypass the
 * buffer.
 */
#include "base/http/bufreader.h"

#include <cstring>

namespace base::http {

// Allocated once and not deleted, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrBufferFull() {
  static const Error& e = *new Error(Sentinel("http: message head too large"));
  return e;
}

BufReader::BufReader(Reader* src, size_t max) : src_(src), max_(max) {}

// max does not limit buffered itself: a longer string is still served, but Fill gives
// ErrBufferFull() until fewer than max bytes are held.
BufReader::BufReader(Reader* src, std::string buffered, size_t max) : src_(src), max_(max) {
  if (buffered.empty()) return;
  buf_ = std::make_unique_for_overwrite<char[]>(buffered.size());
  cap_ = end_ = buffered.size();
  std::memcpy(buf_.get(), buffered.data(), end_);
}

// n must be at least off plus the bytes held. The space before off is left unwritten for the
// caller to fill.
void BufReader::Regrow(size_t n, size_t off) {
  size_t held = end_ - start_;
  auto grown = std::make_unique_for_overwrite<char[]>(n);
  if (held > 0) std::memcpy(grown.get() + off, buf_.get() + start_, held);
  buf_ = std::move(grown);
  cap_ = n;
  start_ = off;
  end_ = off + held;
}

Error BufReader::MakeRoom() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large head is gone; the connection goes back to a small buffer.
    if (cap_ > 16 * kMinFirst && cap_ > first_) {
      // The test against first_ spares a buffer that SetFirstAllocation made this large, which
      // would otherwise be freed and allocated again for each message.
      buf_.reset();
      cap_ = 0;
    }
  }
  if (end_ - start_ >= max_) return ErrBufferFull();
  if (end_ == cap_) {
    // Move held bytes to the front before growing.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The first allocation, then doubling while a head needs more, so an
    // idle connection holds little.
    if (end_ == cap_) Regrow(std::min(max_, cap_ == 0 ? first_ : std::max(first_, cap_ * 2)));
  }
  if (cap_ == end_) return ErrBufferFull();
  return Error();
}

// A view from Peek() is not valid after this, as MakeRoom may move the bytes or free the buffer. A
// failed read leaves the held bytes as they were.
Error BufReader::Fill() {
  if (auto err = MakeRoom()) return err;
  auto n = src_->Read(buf_.get() + end_, cap_ - end_);
  if (!n) return n.error();
  end_ += *n;
  return Error();
}

Result<size_t> BufReader::FillWith(const std::function<Result<size_t>(char*, size_t)>& read) {
  if (auto err = MakeRoom()) return err;
  auto n = read(buf_.get() + end_, cap_ - end_);
  if (n) end_ += *n;
  return n;
}

Result<size_t> BufReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= kMinFirst) return src_->Read(p, n);
    if (auto err = Fill()) return err;
  }
  // Hands out only what is held, even if p has room for more, so a caller that has some bytes does
  // not wait for the source.
  size_t k = std::min(n, end_ - start_);
  std::memcpy(p, buf_.get() + start_, k);
  start_ += k;
  return k;
}

Result<size_t> BufReader::ReadThrough(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ != end_ || MakeRoom()) return Read(p, n);
  std::span<char> parts[2] = {{p, n}, {buf_.get() + end_, cap_ - end_}};
  auto got = src_->ReadV(parts, 2);
  if (!got || *got <= n) return got;
  // The source filled p first. With n = 100 and 130 bytes read, 30 lie in the buffer and the call
  // returns 100.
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
  // With 5 bytes held at offset 3 and k = 10 there is too little space in front, so the held bytes
  // go to offset 10 of a new buffer and start_ then drops to 0. The old buffer is freed here, so a
  // and b must not point into it.
  if (start_ < k) Regrow(std::max(kMinFirst, k + (end_ - start_)), k);
  start_ -= k;
  std::memcpy(buf_.get() + start_, a.data(), a.size());
  std::memcpy(buf_.get() + start_ + a.size(), b.data(), b.size());
}

void BufReader::Release() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  buf_.reset();
  cap_ = 0;
}

std::string BufReader::TakeBuffered() {
  std::string out(buf_.get() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

}  // namespace base::http
