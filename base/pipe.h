// A synchronous in-memory pipe joining code that writes a stream to code
// that reads one, without a buffer: each Write waits until readers have
// taken all of its bytes.
//
//   auto [r, w] = base::Pipe();
//   base::Go([w = w] { Produce(*w); w->Close().Ignore(); });
//   auto all = base::ReadAll(*r);
//
// Either end may be used from any task. Dropping an end closes it, so the
// other end is never left waiting for ever.
#pragma once

#include <memory>

#include "base/io.h"

namespace base {

namespace detail {
struct PipeState;
}

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  // Waits for a write and takes up to n of its bytes. Fails with the
  // writer's close error (ErrEOF() after Close), or ErrClosedPipe() once
  // this end is closed. n == 0 returns 0 at once.
  Result<size_t> Read(char* p, size_t n) override;
  // Closes the read end: pending and later writes fail with ErrClosedPipe().
  Error Close() override { return CloseWithError(Error()); }
  // As Close, but writes fail with err (ErrClosedPipe() when err is
  // success). The first close's error stays. Always succeeds.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  // Returns once readers have taken all n bytes. Fails with the reader's
  // close error (ErrClosedPipe() after Close), or ErrClosedPipe() once this
  // end is closed; bytes not yet read are then dropped. Concurrent writes
  // go one after another, whole.
  Result<size_t> Write(const char* p, size_t n) override;
  using Writer::Write;
  // Closes the write end: reads return ErrEOF() after what was written.
  Error Close() override { return CloseWithError(Error()); }
  // As Close, but reads fail with err (ErrEOF() when err is success). The
  // first close's error stays. Always succeeds.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

struct PipeEnds {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};

// A new pipe's two ends.
PipeEnds Pipe();

}  // namespace base
