#include "agent/pkg/velkor/scratch.h"

#include <vector>

namespace agent::velkor {

namespace {

// More than a few at once on one thread is rare; those are freed.
constexpr size_t kKept = 4;

std::vector<std::unique_ptr<char[]>>& FreeList() {
  thread_local std::vector<std::unique_ptr<char[]>> list;
  return list;
}

}  // namespace

ScratchBuffer::ScratchBuffer() {
  auto& list = FreeList();
  if (list.empty()) {
    buf_.reset(new char[kSize]);
    return;
  }
  buf_ = std::move(list.back());
  list.pop_back();
}

ScratchBuffer::~ScratchBuffer() {
  auto& list = FreeList();
  if (list.size() < kKept) list.push_back(std::move(buf_));
}

}  // namespace agent::velkor
