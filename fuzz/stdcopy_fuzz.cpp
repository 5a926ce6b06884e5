// The engine's multiplexed output (a container's or an exec's standard
// output and error in frames) split into two writers: headers and payloads
// cut anywhere by the source, frames larger than the buffer handed on in
// pieces, the engine's error frames, stream bytes out of range, a source
// that ends in an error and writers that refuse. The result is held to a
// plain reading of the frames.
#include <algorithm>
#include <string>

#include "base/check.h"
#include "engine/client/stdcopy.h"
#include "fuzz/fuzz.h"

namespace {

namespace client = engine::client;

constexpr size_t kHeader = 8;
constexpr size_t kBuf = 32 * 1024 + kHeader + 1;
constexpr size_t kMaxErrorText = 32 * 1024;

const base::Error& ErrRefused() {
  static const base::Error& e = *new base::Error(base::Sentinel("fuzz: writer refused"));
  return e;
}

// Takes bytes until a write would pass its limit; then refuses it, or
// takes only what fits (a short write).
class Sink : public base::Writer {
 public:
  Sink(size_t* total, size_t limit, bool short_write) : total_(total), limit_(limit), short_(short_write) {}
  base::Result<size_t> Write(const char* p, size_t n) override {
    if (*total_ + n > limit_) {
      if (!short_) return ErrRefused();
      size_t k = limit_ - *total_;
      got.append(p, k);
      *total_ += k;
      return k;
    }
    got.append(p, n);
    *total_ += n;
    return n;
  }
  using Writer::Write;
  std::string got;

 private:
  size_t* total_;
  size_t limit_;
  bool short_;
};

// What the frames of bytes say, read plainly.
struct Want {
  std::string out, err;
  int64_t written = 0;
  bool more = false;   // the bytes ended: a reader then waits for more
  std::string error;   // the error the frames themselves give
};

Want Frames(std::string_view b) {
  Want w;
  size_t pos = 0;
  for (;;) {
    if (b.size() - pos < kHeader) {
      w.more = true;
      return w;
    }
    unsigned s = static_cast<unsigned char>(b[pos]);
    if (s > 3) {
      w.error = "Unrecognized input header: " + std::to_string(s);
      w.written = 0;
      return w;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(b.data() + pos);
    size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    size_t avail = std::min(len, b.size() - pos - kHeader);
    std::string_view payload = b.substr(pos + kHeader, avail);
    std::string* dst = s == 3 ? nullptr : s == 2 ? &w.err : &w.out;
    if (kHeader + len <= kBuf) {
      // Gathered whole before it is written: a cut one is dropped.
      if (avail < len) {
        w.more = true;
        return w;
      }
    } else if (dst) {
      // Larger than the buffer: written as it comes.
      dst->append(payload);
      w.written += static_cast<int64_t>(avail);
      if (avail < len) {
        w.more = true;
        return w;
      }
    } else if (avail < len) {
      w.more = true;
      return w;
    }
    if (!dst) {
      w.error = "error from daemon in stream: " + std::string(payload.substr(0, kMaxErrorText));
      return w;
    }
    if (kHeader + len <= kBuf) {
      dst->append(payload);
      w.written += static_cast<int64_t>(len);
    }
    pos += kHeader + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  fuzz::Schedule s = fuzz::Schedule::From(in);
  // The engine's stream is read by a blocking reader: no would-block.
  s.pauses = 0;
  if (s.end == fuzz::End::kWouldBlock) {
    s.end = fuzz::End::kEOF;
    s.cut = SIZE_MAX;
  }
  const size_t limit_base = in.Byte();
  const size_t limit_shift = in.Byte() % 12;
  const size_t limit = mode & 2 ? limit_base << limit_shift : SIZE_MAX;
  const bool short_write = mode & 4;
  std::string wire(in.Rest());
  // Repeated, so frames larger than the buffer have their bytes.
  if ((mode & 1) && !wire.empty()) {
    const std::string once = wire;
    while (wire.size() < 40000) wire += once;
    if (s.end == fuzz::End::kError) s.cut = s.cut * (wire.size() / once.size());
  }
  if (s.end == fuzz::End::kError) s.cut = std::min(s.cut, wire.size());
  // Every read of a large step, so the buffer's end falls inside frames.
  if (mode & 8) s.step = 16 * 1024 + s.step;

  size_t total = 0;
  Sink out(&total, limit, short_write), err(&total, limit, short_write);
  fuzz::PieceReader src(wire, s);
  auto r = client::StdCopy(out, err, src);

  const std::string_view seen = s.end == fuzz::End::kError ? std::string_view(wire).substr(0, s.cut) : wire;
  Want w = Frames(seen);
  if (base::Is(r.err, ErrRefused()) || base::Is(r.err, client::ErrShortWrite())) {
    // A writer refused: only when the frames wanted more than it took.
    QV_CHECK(r.written == 0);
    QV_CHECK(w.out.size() + w.err.size() > limit);
    return 0;
  }
  if (!w.error.empty()) {
    QV_CHECK(r.err && r.err.Message() == w.error);
    QV_CHECK(r.written == w.written);
  } else if (s.end == fuzz::End::kError) {
    QV_CHECK(base::Is(r.err, fuzz::ErrReset()));
    QV_CHECK(r.written == 0);
  } else {
    QV_CHECK(!r.err);
    QV_CHECK(r.written == w.written);
  }
  // What reached the writers is what the frames hold (up to the error or
  // the cut).
  QV_CHECK(out.got == w.out);
  QV_CHECK(err.got == w.err);
  return 0;
}
