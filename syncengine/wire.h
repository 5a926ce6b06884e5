// Framing of the endpoint protocol: each message is a 4-byte big-endian
// length followed by that many bytes. Writes are buffered until Flush (or
// until the buffer fills), so a run of one-way messages costs few writes.
//
//   syncengine::FrameWriter w(stream); w.Write(bytes); w.Flush();
//   syncengine::FrameReader r(stream); auto frame = r.Read();
//
// A reader and a writer are each used by one task at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace syncengine {

// Frames larger than this are refused: a peer that is not the agent (a
// shell's greeting, say) cannot make us allocate without bound.
inline constexpr size_t kMaxFrame = 256u << 20;

class FrameWriter {
 public:
  explicit FrameWriter(base::Writer& w) : w_(w) {}
  [[nodiscard]] base::Error Write(std::string_view payload);
  [[nodiscard]] base::Error Flush();

 private:
  base::Writer& w_;
  std::string buf_;
};

class FrameReader {
 public:
  explicit FrameReader(base::Reader& r) : r_(r) {}
  // The next frame; ErrEOF() when the stream ends between frames.
  [[nodiscard]] base::Result<std::string> Read();
  // Exactly n raw bytes (for the handshakes before framing starts).
  [[nodiscard]] base::Result<std::string> ReadRaw(size_t n);

 private:
  base::Error Fill(size_t n);
  base::Reader& r_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  size_t start_ = 0, end_ = 0;
};

}  // namespace syncengine
