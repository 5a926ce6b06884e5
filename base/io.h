// Byte readers and writers shared by streams, pipes, HTTP bodies and files.
// Read returns at least one byte or an error; the end of the data is
// ErrEOF(). Write writes everything or returns an error.
//
//   base::StringReader r("hello");
//   auto all = base::ReadAll(r);      // Result<std::string>
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrClosedPipe();     // "io: read/write on closed pipe"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into p. Returns the count (> 0 when n > 0) or an
  // error; ErrEOF() at the end.
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  // One read into the pieces in order; the count as for Read (> 0 when
  // any piece has room). A socket fills them with one call (a body's rest
  // into the caller's memory, what follows into a small buffer); the
  // default reads into the first piece with room only.
  virtual Result<size_t> ReadV(const std::span<char>* parts, size_t n);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or returns an error.
  virtual Result<size_t> Write(const char* p, size_t n) = 0;
  Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Writes the pieces in order, all of them or an error; returns the total.
  // A socket sends them with one call (a chunk's head and its data), the
  // default writes them one by one.
  virtual Result<size_t> WriteV(const std::string_view* parts, size_t n);
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Copies until src ends; returns the bytes copied. ErrEOF is not an error.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Reads until the end.
Result<std::string> ReadAll(Reader& src);
// As ReadAll, failing once more than limit bytes arrive.
Result<std::string> ReadAllLimited(Reader& src, size_t limit);
// Fills exactly n bytes: ErrEOF() when nothing came, ErrUnexpectedEOF() when
// the data ended part-way.
Error ReadFull(Reader& src, char* p, size_t n);

// Reads from a string held by the reader.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override;
  Error Close() override { return Error(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(const char* p, size_t n) override {
    s_.append(p, n);
    return n;
  }
  using Writer::Write;
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

}  // namespace base
