// Copy buffers for answers that stream through the agent, reused instead of
// allocated per call: each thread keeps a few on a free list of its own (no
// lock), and pooled tasks run on the same threads call after call.
//
//   ScratchBuffer buf;
//   auto n = body->Read(buf.data(), buf.size());
//
// Scoped to one task; nested buffers on one task are separate.
#pragma once

#include <cstddef>
#include <memory>

namespace agent::velkor {

class ScratchBuffer {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  char* data() { return buf_.get(); }
  size_t size() const { return kSize; }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace agent::velkor
