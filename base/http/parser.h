// Parser: reads one HTTP/1.1 message (head, then body with its framing and
// trailers) from a BufReader. The client parses responses with it, the
// server requests; the wire format itself is Beast's parser, kept out of
// this header so only parser.cpp compiles it.
//
//   auto p = Parser::ForResponse(/*no_body=*/false);
//   Head head;
//   if (auto err = p->ReadHead(br, &head)) ...
//   auto n = p->ReadBody(br, buf, sizeof buf);   // ErrEOF() at the end
//   p->Reset(/*no_body=*/false);                  // the next message
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http/bufreader.h"
#include "base/http/header.h"

namespace base::http {

// A malformed message (bad syntax, bad framing); the server answers 400.
extern const Kind kMalformed;

// A value filled by one task.
struct Head {
  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  int version = 11;  // 10 or 11
  Header header;
  // Framing of the body, as the parser decided it.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool has_body = false;    // a body follows the head
  bool until_eof = false;   // the body ends with the connection
  bool keep_alive = false;  // the connection may carry another message
};

// One task at a time (the connection's reader).
class Parser {
 public:
  virtual ~Parser() = default;
  static std::unique_ptr<Parser> ForRequest();
  // no_body: the answer to a HEAD request, whose head announces a body that
  // never comes.
  static std::unique_ptr<Parser> ForResponse(bool no_body);
  // A parser that gives every head to Beast, not trying the fast path
  // first; for tests that hold the two to the same results.
  static std::unique_ptr<Parser> BeastOnly(bool request, bool no_body);

  // Reads a whole message head. Returns ErrEOF() when the source ended
  // before the first byte, ErrUnexpectedEOF() when it ended inside the head,
  // ErrBufferFull() when the head is too large, a kMalformed error for bad
  // syntax, or the source's error. After the source's error, a call again
  // with the same out goes on with the head.
  virtual Error ReadHead(BufReader& r, Head* out) = 0;
  // Reads body bytes (after the head). ErrEOF() once the body is complete;
  // ErrUnexpectedEOF() when the source ends early.
  virtual Result<size_t> ReadBody(BufReader& r, char* p, size_t n) = 0;
  // True once the whole message, trailers included, has been read.
  virtual bool Done() const = 0;
  // True when r holds all that is left of the body, its end included (no
  // trailer fields): reading on gives it and ErrEOF() without waiting.
  virtual bool EndHeld(const BufReader& r) const { return Done(); }
  // Trailer fields, complete once Done().
  virtual const Header& trailer() const = 0;
  // Readies the parser for the next message, as a fresh one made the same
  // way (no_body as for ForResponse; a request parser ignores it): a
  // connection keeps one parser for all its messages.
  virtual void Reset(bool no_body) = 0;
};

}  // namespace base::http
