/*
 * Writes and reads length-prefixed frames through a buffer on each side. The writer collects small
 * frames and sends large payloads directly. The reader keeps its unread bytes between start_ and
 * end_, where Fill may also place the beginning of later frames, so raw reads and frame reads must
 * go through the same reader.
 */
#include "syncengine/wire.h"

#include <algorithm>
#include <cstring>

namespace syncengine {

namespace {
constexpr size_t kFlushAt = 256 << 10;
}

base::Error FrameWriter::Write(std::string_view payload) {
  if (payload.size() > kMaxFrame) return base::Errorf("frame of {} bytes is too large", payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  char head[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  // The header is buffered even for a large payload, so the Flush below sends it before the
  // payload.
  buf_.append(head, 4);
  if (buf_.size() + payload.size() > kFlushAt && payload.size() > kFlushAt / 2) {
    // Large payloads go straight out after what is buffered.
    if (auto e = Flush()) return e;
    return w_.Write(payload.data(), payload.size()).error();
  }
  buf_.append(payload);
  if (buf_.size() >= kFlushAt) return Flush();
  return base::Error();
}

base::Error FrameWriter::Flush() {
  if (buf_.empty()) return base::Error();
  auto r = w_.Write(buf_.data(), buf_.size());
  // Cleared even when the write failed, so a later Flush doesn't send these bytes again.
  buf_.clear();
  return r.error();
}

base::Error FrameReader::Fill(size_t n) {
  if (end_ - start_ >= n) return base::Error();
  // Reached only from ReadRaw, as Read handles frames larger than the buffer itself.
  if (buf_.size() < n) {
    std::vector<char> bigger(n);
    std::memcpy(bigger.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_.swap(bigger);
  } else if (buf_.size() - start_ < n) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = r_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) {
      // Ending with some bytes in hand means a cut-off item; a plain EOF means nothing had
      // arrived.
      if (base::Is(got.error(), base::ErrEOF()) && end_ != start_) return base::ErrUnexpectedEOF();
      return got.error();
    }
    end_ += *got;
  }
  return base::Error();
}

base::Result<std::string> FrameReader::ReadRaw(size_t n) {
  if (auto e = Fill(n)) return e;
  std::string out(buf_.data() + start_, n);
  start_ += n;
  return out;
}

base::Result<std::string> FrameReader::Read() {
  if (auto e = Fill(4)) return e;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  // Checked before the header is consumed, so another Read fails the same way.
  if (n > kMaxFrame) return base::Errorf("frame of {} bytes is too large", n);
  start_ += 4;
  if (n > buf_.size()) {
    // Large frames are read straight into their own string, which grows
    // as bytes arrive: the announced size is only the peer's word, so a
    // peer that stops early costs what it sent, not what it announced.
    size_t have = end_ - start_;
    std::string out(buf_.data() + start_, have);
    start_ = end_ = 0;
    while (have < n) {
      // For n = 200000 with 65532 bytes in hand, the string grows to 131064, then to 200000.
      // Capping at n leaves the next frame's bytes in the stream.
      if (have == out.size()) out.resize(std::min(n, std::max(out.size() * 2, buf_.size())));
      auto got = r_.Read(out.data() + have, out.size() - have);
      if (!got) return base::Is(got.error(), base::ErrEOF()) ? base::ErrUnexpectedEOF() : got.error();
      have += *got;
    }
    return out;
  }
  // The header is already consumed, so even a plain EOF here means a truncated frame.
  if (auto e = Fill(n)) return base::Is(e, base::ErrEOF()) ? base::ErrUnexpectedEOF() : e;
  std::string out(buf_.data() + start_, n);
  start_ += n;
  return out;
}

}  // namespace syncengine
