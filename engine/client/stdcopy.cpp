#include "engine/client/stdcopy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace engine::client {

const base::Error& ErrShortWrite() {
  static const base::Error& e = *new base::Error(base::Sentinel("short write"));
  return e;
}

namespace {

constexpr size_t kHeaderLen = 8;
// Room for a 32 KiB payload with its header, plus one byte.
constexpr size_t kBufLen = 32 * 1024 + kHeaderLen + 1;
// The most of an engine error message that is kept.
constexpr size_t kMaxErrorText = 32 * 1024;
// A reader that keeps answering with nothing is broken; stop instead of
// spinning for ever.
constexpr int kMaxEmptyReads = 100;

const base::Error& ErrNoProgress() {
  static const base::Error& e = *new base::Error(base::Sentinel("multiple Read calls return no data or error"));
  return e;
}

enum class ReadStatus { kOk, kEnd, kFailed };

class Copier {
 public:
  Copier(base::Writer& out, base::Writer& err, base::Reader& src)
      : out_(out), err_(err), src_(src), buf_(std::make_unique<char[]>(kBufLen)) {}

  StdCopyResult Run() {
    for (;;) {
      // Header.
      while (held_ < kHeaderLen) {
        auto st = ReadInto(buf_.get() + held_, kBufLen - held_);
        if (st == ReadStatus::kEnd) return {written_, {}};
        if (st == ReadStatus::kFailed) return {0, failure_};
        held_ += last_;
      }
      unsigned stream = static_cast<unsigned char>(buf_[0]);
      base::Writer* dst = nullptr;
      switch (stream) {
        case 0:
        case 1:
          dst = &out_;
          break;
        case 2:
          dst = &err_;
          break;
        case 3:
          break;
        default:
          return {0, base::Errorf("Unrecognized input header: {}", stream)};
      }
      const auto* h = reinterpret_cast<const unsigned char*>(buf_.get());
      size_t length = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};

      if (kHeaderLen + length <= kBufLen) {
        auto r = WholeFrame(dst, length);
        if (r) return *r;
      } else {
        auto r = LargeFrame(dst, length);
        if (r) return *r;
      }
    }
  }

 private:
  // Reads one piece into p; last_ gets its size.
  ReadStatus ReadInto(char* p, size_t n) {
    for (int empty = 0;; ++empty) {
      auto r = src_.Read(p, n);
      if (!r) {
        if (base::Is(r.error(), base::ErrEOF())) return ReadStatus::kEnd;
        failure_ = r.error();
        return ReadStatus::kFailed;
      }
      if (*r > 0) {
        last_ = *r;
        return ReadStatus::kOk;
      }
      if (empty + 1 >= kMaxEmptyReads) {
        failure_ = ErrNoProgress();
        return ReadStatus::kFailed;
      }
    }
  }

  // Writes a piece of payload; false (with failure_ set) when it failed.
  bool Write(base::Writer& dst, const char* p, size_t n) {
    auto w = dst.Write(p, n);
    if (!w) {
      failure_ = w.error();
      return false;
    }
    if (*w < n) {
      failure_ = ErrShortWrite();
      return false;
    }
    written_ += static_cast<int64_t>(n);
    return true;
  }

  // A frame that fits the buffer: gathered whole, then written at once.
  std::optional<StdCopyResult> WholeFrame(base::Writer* dst, size_t length) {
    const size_t frame = kHeaderLen + length;
    while (held_ < frame) {
      auto st = ReadInto(buf_.get() + held_, kBufLen - held_);
      if (st == ReadStatus::kEnd) return StdCopyResult{written_, {}};
      if (st == ReadStatus::kFailed) return StdCopyResult{0, failure_};
      held_ += last_;
    }
    if (!dst) {
      return StdCopyResult{
          written_, base::Errorf("error from daemon in stream: {}", std::string_view(buf_.get() + kHeaderLen, length))};
    }
    if (!Write(*dst, buf_.get() + kHeaderLen, length)) return StdCopyResult{0, failure_};
    // Keep what was read past this frame; it may hold the next one whole.
    std::memmove(buf_.get(), buf_.get() + frame, held_ - frame);
    held_ -= frame;
    return std::nullopt;
  }

  // A frame larger than the buffer: its payload goes on piece by piece,
  // never reading past its end, so nothing is left over afterwards.
  std::optional<StdCopyResult> LargeFrame(base::Writer* dst, size_t length) {
    std::string message;  // for an engine error frame
    auto take = [&](const char* p, size_t n) {
      if (dst) return Write(*dst, p, n);
      message.append(p, std::min(n, kMaxErrorText - message.size()));
      return true;
    };
    size_t remaining = length;
    // Everything held past the header belongs to this frame.
    size_t first = held_ - kHeaderLen;
    held_ = 0;
    if (first > 0) {
      if (!take(buf_.get() + kHeaderLen, first)) return StdCopyResult{0, failure_};
      remaining -= first;
    }
    while (remaining > 0) {
      auto st = ReadInto(buf_.get(), std::min(remaining, kBufLen));
      if (st == ReadStatus::kEnd) return StdCopyResult{written_, {}};
      if (st == ReadStatus::kFailed) return StdCopyResult{0, failure_};
      if (!take(buf_.get(), last_)) return StdCopyResult{0, failure_};
      remaining -= last_;
    }
    if (!dst) return StdCopyResult{written_, base::Errorf("error from daemon in stream: {}", message)};
    return std::nullopt;
  }

  base::Writer& out_;
  base::Writer& err_;
  base::Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;  // bytes of buf_ in use, from the front
  size_t last_ = 0;  // size of the last piece read
  int64_t written_ = 0;
  base::Error failure_;
};

}  // namespace

StdCopyResult StdCopy(base::Writer& dstout, base::Writer& dsterr, base::Reader& src) {
  return Copier(dstout, dsterr, src).Run();
}

}  // namespace engine::client
