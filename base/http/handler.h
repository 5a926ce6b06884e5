// Handlers: what the server (and the router) calls for each request. A
// handler reads the request, writes the answer through its ResponseWriter
// and returns; the answer is complete when it returns.
//
//   server.Handle([](ResponseWriter& w, Request& r) {
//     w.Header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     w.Write("hello\n");
//   });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/http/header.h"
#include "base/http/request.h"
#include "base/io.h"
#include "base/net/stream.h"

namespace base::http {

// The server side of an answer. Header fields set before the status (or the
// first Write, which means status 200) go out with it; later changes are
// ignored. Without a "Content-Length" the body is chunked (when the handler
// writes more than a few KB or flushes) or sized from what was written.
// Used by the handler's task only; not for several tasks at once.
class ResponseWriter : public Writer {
 public:
  using Writer::Write;
  // The answer's header fields.
  virtual base::http::Header& Header() = 0;
  // Trailer fields sent after a chunked body; set them any time before the
  // handler returns. Trailers present when the header goes out make the
  // body chunked.
  virtual base::http::Header& Trailer() = 0;
  // Sends the status line and header; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; fails once the client is gone or when more is written
  // than a set "Content-Length" allows.
  Result<size_t> Write(const char* p, size_t n) override = 0;
  // Writes the body's last bytes: nothing is written after them, and the
  // trailer is set before. A server's writer sends them with the answer's
  // end (an answer whose head has not left yet goes whole, with its length)
  // in one write; any other writer just writes them.
  virtual Result<size_t> WriteLast(const char* p, size_t n) { return Write(p, n); }
  // Sends everything written so far to the client at once.
  [[nodiscard]] virtual Error Flush() = 0;
  // Takes the connection over: the HTTP server stops using it and the caller
  // owns it (reads first yield bytes already buffered). Fails when the writer
  // cannot hand over a connection or already did.
  [[nodiscard]] virtual Result<net::StreamPtr> Hijack() = 0;
};

// ServeHTTP runs on many tasks at once (one per connection); handlers must allow that.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;
using HandlerPtr = std::shared_ptr<Handler>;

// A Handler calling f.
HandlerPtr MakeHandler(HandlerFunc f);

// Answers 404 with "404 page not found\n" as plain text.
void NotFound(ResponseWriter& w, Request& r);
// Answers code with msg and a newline as plain text.
void WriteError(ResponseWriter& w, std::string_view msg, int code);
// Answers a redirect to location (a path or a whole URL) with code.
void Redirect(ResponseWriter& w, Request& r, const std::string& location, int code);

// Thrown by a handler to abandon its answer: the server closes the
// connection without logging (an answer already begun stays cut off).
// A value thrown and caught on one task.
struct AbortHandler {};

}  // namespace base::http
