// The server's ResponseWriter for one request: decides the body's framing
// when the header goes out, buffers small writes, and finishes the answer
// (last chunk, trailers) once the handler has returned. Internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/http/handler.h"
#include "base/http/parser.h"
#include "base/http/socket_body.h"

namespace base::http {

// Buffered writes onto a stream; the first failure sticks. The buffer is
// the connection's, kept from one answer to the next so that an answer
// allocates none. One task at a time.
class OutBuf {
 public:
  OutBuf(net::Stream* s, std::string* buf) : s_(s), buf_(*buf) { buf_.clear(); }
  Error Write(const char* p, size_t n);
  Error Write(std::string_view s) { return Write(s.data(), s.size()); }
  // The pieces in order; large ones (up to 4 pieces) leave with what is
  // held in one call, uncopied.
  Error WriteV(const std::string_view* parts, size_t n);
  Error Flush();
  const Error& err() const { return err_; }
  // What is held, for appending a head in place (then Write or Flush as
  // usual); null once a write failed.
  std::string* held() { return err_ ? nullptr : &buf_; }

 private:
  net::Stream* s_;
  std::string& buf_;
  Error err_;
};

// What a connection keeps from one answer to the next.
struct AnswerBuffers {
  std::string out;      // OutBuf's
  std::string pending;  // body bytes held until the framing is decided
};

// One task at a time: the handler's, then the connection's.
class ResponseWriterImpl : public ResponseWriter, public SocketBodySink {
 public:
  // hijack gives the connection away; null when not possible.
  ResponseWriterImpl(net::Stream* s, AnswerBuffers* bufs, const Request& req, bool keep_alive,
                     std::function<Result<net::StreamPtr>()> hijack);

  using ResponseWriter::Write;
  base::http::Header& Header() override;
  base::http::Header& Trailer() override { return trailer_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(const char* p, size_t n) override;
  Result<size_t> WriteLast(const char* p, size_t n) override;
  Error Flush() override;
  Result<net::StreamPtr> Hijack() override;
  std::optional<Error> MoveBodyFrom(SocketBody& from, int64_t n, bool* dst_failed) override;

  // After the handler: completes the answer. Returns false when the
  // connection must not carry another request.
  bool Finish();
  // Sends "100 Continue" unless the answer has begun.
  void WriteContinue();
  // The connection must close after this answer.
  void SetClose() { close_ = true; }
  // Once *fault is set (the request's body failed by the client's fault),
  // a server error the handler answers goes out as 400, and the
  // connection closes after it.
  void SetBodyFault(const std::atomic<bool>* fault) { body_fault_ = fault; }
  // on_stream(arg) runs once, when the head is committed before the
  // handler is done (a Flush, a body past what is held back, a body
  // moved): a stream, whose client's close must end it.
  void SetOnStream(void (*on_stream)(void*), void* arg) {
    on_stream_ = on_stream;
    on_stream_arg_ = arg;
  }
  bool hijacked() const { return hijacked_; }
  bool committed() const { return committed_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  Error Commit(bool final);
  Error WriteFramed(const char* p, size_t n);

  net::Stream* s_;
  OutBuf out_;
  const Request& req_;
  bool head_request_;
  bool http11_;
  std::function<Result<net::StreamPtr>()> hijack_;
  base::http::Header header_;
  base::http::Header trailer_;
  // The header as it was at WriteHeader, moved there from header_; a
  // handler asking for Header() later gets a copy back to read, whose
  // changes go nowhere.
  base::http::Header sent_;
  bool header_moved_ = false;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool hijacked_ = false;
  bool close_ = false;
  bool continue_sent_ = false;
  bool tail_sent_ = false;  // the chunked body's end left with its last piece
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  const std::atomic<bool>* body_fault_ = nullptr;
  void (*on_stream_)(void*) = nullptr;
  void* on_stream_arg_ = nullptr;
  std::string& pending_;  // body bytes held until the framing is decided
};

}  // namespace base::http
