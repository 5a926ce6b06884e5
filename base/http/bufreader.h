// BufReader: a read buffer over a byte source, on which the HTTP parser
// works. Bytes are looked at with Peek(), taken with Consume(), and what is
// left when a connection is handed over (upgrade, hijack) is taken whole.
//
//   BufReader br(stream.get());
//   while (br.Peek().empty()) if (auto err = br.Fill()) return err;
//
// The buffer starts small and grows only while a head needs it; a read of
// a few KiB or more into an empty buffer goes straight to the source. One
// task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"

namespace base::http {

class BufReader : public Reader {
 public:
  // src is not owned and must outlive the reader. max is the most the
  // buffer may grow to while a message head is gathered.
  explicit BufReader(Reader* src, size_t max = kDefaultMax);

  // As above, with bytes already read from src to be served first.
  BufReader(Reader* src, std::string buffered, size_t max = kDefaultMax);

  static constexpr size_t kDefaultMax = (1u << 20) + 64 * 1024;

  std::string_view Peek() const { return std::string_view(buf_.get() + start_, end_ - start_); }
  void Consume(size_t n) { start_ += n; }
  size_t Buffered() const { return end_ - start_; }
  // Reads once from the source, appending to the buffer. Returns ErrEOF()
  // at the end of the source, ErrBufferFull() when the buffer already holds
  // max bytes, or the source's error.
  Error Fill();
  // As Fill, reading with read(p, n) instead of the source: for a caller
  // that knows the source holds nothing of its own (a read with a
  // time-out on the stream under it). Returns what read returned.
  Result<size_t> FillWith(const std::function<Result<size_t>(char*, size_t)>& read);
  // Buffered bytes first; a large read with an empty buffer goes straight
  // to the source.
  Result<size_t> Read(char* p, size_t n) override;
  // As Read, but a read from the source with the buffer empty goes into p
  // and, once p is full, on into the buffer's room in the same call: a
  // chunk's rest lands in the caller's memory, and its end and the next
  // chunk's head need no read of their own.
  Result<size_t> ReadThrough(char* p, size_t n);
  // Buffered bytes first (into the first piece with room); with the
  // buffer empty, one read of the source into the pieces.
  Result<size_t> ReadV(const std::span<char>* parts, size_t n) override;
  // Puts a then b back in front of what is buffered, as if never taken.
  void Unread(std::string_view a, std::string_view b = {});
  // Everything buffered, leaving the buffer empty.
  std::string TakeBuffered();
  // Frees the buffer when it holds nothing, so a connection waiting idle
  // costs no buffer; the next Fill allocates again.
  void Release();

  Reader* source() const { return src_; }

  // The size of the buffer's first allocation (and of each one after a
  // Release): a reader whose messages come with large bodies right behind
  // their heads gets head and body in one read of the source.
  void SetFirstAllocation(size_t n) { first_ = n < kMinFirst ? kMinFirst : (n > max_ ? max_ : n); }
  // The small buffer's size, and the least first allocation: below it a
  // read with an empty buffer fills the buffer first, and a buffer grown
  // past 16 of them for a large head is dropped once empty.
  static constexpr size_t kMinFirst = 4 * 1024;

 private:
  // Room after the held bytes; ErrBufferFull() when there is none.
  Error MakeRoom();
  // A buffer of n bytes with the held ones moved to its front (or at off).
  void Regrow(size_t n, size_t off = 0);

  Reader* src_;
  size_t max_;
  size_t first_ = kMinFirst;
  // Not a std::string: growing one writes every new byte first, and each
  // connection's buffer is made anew after an idle spell.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The buffer has reached its limit without holding a whole message head.
const Error& ErrBufferFull();

}  // namespace base::http
