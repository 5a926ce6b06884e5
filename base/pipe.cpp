#include "base/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base {

namespace detail {
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // The write being read: its unread bytes, owned by the waiting writer.
  const char* data = nullptr;
  size_t left = 0;
  bool writing = false;  // a Write holds the pipe
  bool done = false;     // either end closed
  Error rerr;            // the reader's close error
  Error werr;            // the writer's close error

  // What a read sees once the pipe is closed.
  Error ReadCloseError() const { return !rerr && werr ? werr : ErrClosedPipe(); }
  // What a write sees once the pipe is closed.
  Error WriteCloseError() const { return !werr && rerr ? rerr : ErrClosedPipe(); }
};
}  // namespace detail

Result<size_t> PipeReader::Read(char* p, size_t n) {
  auto& s = *s_;
  if (n == 0) return size_t{0};
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return s.done || s.left > 0; });
  if (s.done) return s.ReadCloseError();
  size_t k = std::min(n, s.left);
  std::memcpy(p, s.data, k);
  s.data += k;
  s.left -= k;
  if (s.left == 0) s.cv.notify_all();
  return k;
}

Error PipeReader::CloseWithError(Error err) {
  auto& s = *s_;
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.rerr) s.rerr = err ? std::move(err) : ErrClosedPipe();
  s.done = true;
  s.cv.notify_all();
  return Error();
}

PipeReader::~PipeReader() { CloseWithError(Error()).Ignore(); }

Result<size_t> PipeWriter::Write(const char* p, size_t n) {
  auto& s = *s_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return s.done || !s.writing; });
  if (s.done) return s.WriteCloseError();
  if (n == 0) return size_t{0};
  s.writing = true;
  s.data = p;
  s.left = n;
  s.cv.notify_all();
  s.cv.wait(lk, [&] { return s.done || s.left == 0; });
  bool complete = s.left == 0;
  // The bytes belong to the caller again: no reader may touch them now.
  s.data = nullptr;
  s.left = 0;
  s.writing = false;
  s.cv.notify_all();
  if (!complete) return s.WriteCloseError();
  return n;
}

Error PipeWriter::CloseWithError(Error err) {
  auto& s = *s_;
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.werr) s.werr = err ? std::move(err) : ErrEOF();
  s.done = true;
  s.cv.notify_all();
  return Error();
}

PipeWriter::~PipeWriter() { CloseWithError(Error()).Ignore(); }

PipeEnds Pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace base
