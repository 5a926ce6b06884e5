// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for
// tests of handlers and middlewares.
//
//   testing::httptest::ResponseRecorder rec;
//   handler->ServeHTTP(rec, req);
//   EXPECT_EQ(rec.status(), 404);  EXPECT_EQ(rec.body(), "404 page not found\n");
#pragma once

#include <string>

#include "base/http/handler.h"

namespace testing::httptest {

using base::Error;
using base::Result;
using base::http::ResponseWriter;
namespace net = base::net;

// One task at a time.
class ResponseRecorder : public ResponseWriter {
 public:
  using ResponseWriter::Write;
  base::http::Header& Header() override { return header_; }
  base::http::Header& Trailer() override { return trailer_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  Result<size_t> Write(const char* p, size_t n) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(p, n);
    return n;
  }
  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    ++flushes_;
    return Error();
  }
  Result<net::StreamPtr> Hijack() override { return base::New("http: Hijack not supported"); }

  // 0 until the handler wrote a status or a body byte.
  int status() const { return status_; }
  // The header as it was when the status was written.
  const base::http::Header& sent_header() const { return sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  base::http::Header header_;
  base::http::Header sent_;
  base::http::Header trailer_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace testing::httptest
