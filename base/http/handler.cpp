/*
 * Wraps a plain function as a Handler and writes short error and redirect answers: fields first,
 * then status, then any body.
 */
#include "base/http/handler.h"

#include "base/http/status.h"

namespace base::http {

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  // An empty f_ throws std::bad_function_call here, at the first request, not in MakeHandler.
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

}  // namespace

HandlerPtr MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

void WriteError(ResponseWriter& w, std::string_view msg, int code) {
  // A length the handler set for its intended body would not match msg plus newline.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  w.Write(body).error().Ignore();
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", kStatusNotFound); }

void Redirect(ResponseWriter& w, Request& r, const std::string& location, int code) {
  w.Header().Set("Location", location);
  // No body is written here for any method; a POST gets Location alone.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
}

}  // namespace base::http
