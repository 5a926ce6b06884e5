// Writing the HTTP/1.1 wire format: header fields and body framing
// (a fixed length or chunks with trailers). Used by the client for
// requests and by the server for answers.
//
//   std::string head = "HTTP/1.1 200 OK\r\n";
//   if (auto err = AppendHeaderFields(&head, h)) return err;
//   ChunkedWriter cw(&stream);  cw.Write(data);  cw.Finish(&trailer);
#pragma once

#include <cstdint>
#include <string>

#include "base/http/header.h"
#include "base/io.h"

namespace base::http {

// Appends "Key: value\r\n" for every value of h. CR and LF inside a value
// become spaces so a value can never start a field of its own. Fails with
// "invalid header field name %q" for a key that is not a token.
[[nodiscard]] Error AppendHeaderFields(std::string* out, const Header& h);
// The same for one field whose key the caller has checked.
void AppendHeaderField(std::string* out, const Header::Field& f);

// Frames every Write as one chunk; Finish writes the last chunk and the
// trailers. Writing nothing writes no chunk.
// One task at a time.
class ChunkedWriter : public Writer {
 public:
  explicit ChunkedWriter(Writer* dst) : dst_(dst) {}
  using Writer::Write;
  Result<size_t> Write(const char* p, size_t n) override;
  // The zero-length chunk, trailer fields (may be null) and the final CRLF.
  [[nodiscard]] Error Finish(const Header* trailer);

 private:
  Writer* dst_;
};

// The names of trailer fields, for the "Trailer" field announcing them
// ("X-Checksum, X-Count").
std::string TrailerNames(const Header& trailer);

// Copies body into dst: exactly length bytes when length >= 0 (failing with
// "http: ContentLength=%d with Body length %d" when the body is shorter),
// chunked with the trailers when length < 0. Returns the body's own read
// error or dst's write error; which side failed is told by *write_failed.
[[nodiscard]] Error WriteBody(Writer& dst, Reader& body, int64_t length, const Header* trailer,
                              bool* write_failed = nullptr);

}  // namespace base::http
