// What the fuzz targets share: the input taken apart (a few leading bytes
// that steer the target, then the bytes to parse), and byte sources that
// hand the input over in small pieces, so buffer ends fall everywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/net/stream.h"

namespace fuzz {

// The fuzzer's input, read from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // Up to n bytes, ending early at a NUL byte, which is taken too: a
  // seed writes its pieces NUL-separated.
  std::string_view Piece(size_t n) {
    size_t len = std::min(n, rest_.size());
    size_t nul = rest_.substr(0, len).find('\0');
    std::string_view out = rest_.substr(0, nul == std::string_view::npos ? len : nul);
    rest_.remove_prefix(std::min(rest_.size(), out.size() + (nul == std::string_view::npos ? 0 : 1)));
    return out;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Serves bytes at most `step` at a time (1 to 256), then ErrEOF().
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string_view bytes, size_t step) : bytes_(bytes), step_(step == 0 ? 1 : step) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    if (bytes_.empty()) return base::ErrEOF();
    size_t k = std::min({n, step_, bytes_.size()});
    std::memcpy(p, bytes_.data(), k);
    bytes_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view bytes_;
  size_t step_;
};

// A connection whose peer sends the given bytes (in pieces, as PieceReader)
// and then hangs up; what this side writes is kept, up to a bound.
class MemStream : public base::net::Stream {
 public:
  MemStream(std::string in, size_t step) : in_(std::move(in)), step_(step == 0 ? 1 : step) {}

  base::Result<size_t> Read(char* p, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return base::Errorf("read on a closed stream");
    if (n == 0) return size_t{0};
    if (pos_ >= in_.size()) return base::ErrEOF();
    size_t k = std::min({n, step_, in_.size() - pos_});
    std::memcpy(p, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(const char* p, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || write_closed_) return base::Errorf("write on a closed stream");
    if (out_.size() < kMaxKept) out_.append(p, std::min(n, kMaxKept - out_.size()));
    return n;
  }
  using Stream::Write;
  base::Error CloseWrite() override {
    std::lock_guard<std::mutex> lk(mu_);
    write_closed_ = true;
    return base::Error();
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    return base::Error();
  }

  // Bytes to serve after what is left of the input.
  void Append(std::string_view more) {
    std::lock_guard<std::mutex> lk(mu_);
    in_.append(more);
  }
  std::string Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }

 private:
  static constexpr size_t kMaxKept = 1 << 20;
  std::mutex mu_;
  std::string in_;
  size_t pos_ = 0;
  size_t step_;
  std::string out_;
  bool closed_ = false;
  bool write_closed_ = false;
};

}  // namespace fuzz
