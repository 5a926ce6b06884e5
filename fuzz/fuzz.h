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

// A source's answer that nothing can be read yet; the read may be tried
// again later. Targets whose code has its own such answer pass that one.
inline const base::Error& ErrWouldBlock() {
  static const base::Error& e = *new base::Error(base::Sentinel("fuzz: would block"));
  return e;
}
// The error a source ends in when it does not end with ErrEOF().
inline const base::Error& ErrReset() {
  static const base::Error& e = *new base::Error(base::Sentinel("fuzz: connection reset"));
  return e;
}

// How a source ends once the bytes before its cut are served: the end of
// input, an error that stays, or a would-block that lasts until Resume()
// moves the cut to the end.
enum class End : uint8_t { kEOF, kError, kWouldBlock };

struct Schedule {
  size_t step = 1;        // most bytes a read gives (1 or more)
  uint32_t pauses = 0;    // bit i: read i first answers would-block, once
  size_t cut = SIZE_MAX;  // bytes served before the end (clamped)
  End end = End::kEOF;

  // Taken from the input's front (4 bytes); the cut falls within what
  // is left of the input after them.
  static Schedule From(Input& in) {
    Schedule s;
    s.step = in.Byte() % 64 + 1;
    uint8_t how = in.Byte();
    uint8_t pauses = in.Byte();
    uint8_t cut = in.Byte();
    s.pauses = how & 0x80 ? (uint32_t{pauses} * 0x01010101u) & 0x1248A5E7u : 0;
    s.end = static_cast<End>(how % 3);
    s.cut = s.end == End::kEOF ? SIZE_MAX : in.Rest().size() * cut / 255;
    return s;
  }
};

// Serves bytes at most `step` at a time (1 to 256), then ErrEOF(); with a
// schedule, also would-block answers before some reads and another end.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string_view bytes, size_t step) : PieceReader(bytes, Schedule{step == 0 ? 1 : step}) {}
  PieceReader(std::string_view bytes, Schedule s, const base::Error& would_block = ErrWouldBlock())
      : bytes_(bytes), s_(s), would_block_(would_block) {
    if (s_.step == 0) s_.step = 1;
    s_.cut = std::min(s_.cut, bytes_.size());
  }
  base::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    uint32_t read = reads_++;
    if (read < 32 && (s_.pauses >> read & 1)) return would_block_;
    if (pos_ >= s_.cut) {
      switch (s_.end) {
        case End::kEOF: return base::ErrEOF();
        case End::kError: return ErrReset();
        case End::kWouldBlock: return would_block_;
      }
    }
    size_t k = std::min({n, s_.step, s_.cut - pos_});
    std::memcpy(p, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // The rest of the bytes come, then the end of input.
  void Resume() {
    s_.cut = bytes_.size();
    s_.end = End::kEOF;
  }
  size_t Served() const { return pos_; }
  // Whether every byte before the cut has been served.
  bool AtCut() const { return pos_ >= s_.cut; }

 private:
  std::string_view bytes_;
  Schedule s_;
  base::Error would_block_;
  size_t pos_ = 0;
  uint32_t reads_ = 0;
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
