// A read buffer over a stream, for the output side of an upgraded
// connection: small reads come from one 4096-byte buffer refilled with one
// read of the stream each time, so a caller reading a header at a time does
// not cost a system call per read.
//
//   BufferedReader r(conn);
//   auto n = r.Read(buf, 8);
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/io.h"

namespace engine::client {

class BufferedReader : public base::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // src is shared so the reader stays valid whoever else keeps the stream.
  explicit BufferedReader(std::shared_ptr<base::Reader> src, size_t size = kDefaultSize);

  // Buffered bytes first; a read at least as large as the buffer goes
  // straight to the source when nothing is buffered. Errors are the
  // source's (ErrEOF() at its end).
  base::Result<size_t> Read(char* p, size_t n) override;
  // Bytes held and not yet read.
  size_t Buffered() const { return end_ - start_; }

 private:
  std::shared_ptr<base::Reader> src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace engine::client
