/*
 * Cuts a byte stream into single JSON values and writes values out line by line. NextValue feeds
 * one Scanner across reads until a value is complete, then returns a view into buf_; pos_ marks
 * where the next one begins. The first failure is kept in err_ and ends every later call.
 */
#include "base/json/stream.h"

#include "base/json/scanner.h"

namespace base::json {

Result<std::string_view> Decoder::NextValue() {
  if (err_) return err_;
  Scanner s;
  size_t scanned = pos_;
  bool ended = false;
  for (;;) {
    auto p = s.Scan(buf_.data() + scanned, buf_.size() - scanned);
    scanned += p.used;
    if (p.status == Scanner::Status::kError) {
      err_ = s.error();
      return err_;
    }
    if (p.status == Scanner::Status::kDone) break;
    // A number such as 333 has no closing byte, so at the end of input End decides whether it is
    // complete.
    if (ended) {
      bool started = s.started();
      if (s.End() == Scanner::Status::kDone) break;
      err_ = started ? ErrUnexpectedEOF() : ErrEOF();
      return err_;
    }
    // Keep the buffer from growing with values already handed out.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned -= pos_;
      pos_ = 0;
    }
    char chunk[16 * 1024];
    auto n = r_.Read(chunk, sizeof chunk);
    if (!n) {
      if (!Is(n.error(), ErrEOF())) {
        err_ = n.error();
        return err_;
      }
      ended = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
  size_t start = pos_;
  while (start < scanned && IsJSONSpace(buf_[start])) ++start;
  pos_ = scanned;
  return std::string_view(buf_).substr(start, scanned - start);
}

Error Encoder::WriteValue(std::string text) {
  // Indent keeps trailing space, so the line end added here survives it.
  text += '\n';
  if (!prefix_.empty() || !indent_.empty()) {
    auto indented = Indent(text, prefix_, indent_);
    if (!indented) return indented.error();
    text = std::move(*indented);
  }
  auto w = w_.Write(text);
  return w ? Error() : w.error();
}

}  // namespace base::json
