#include "base/http/response_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "base/http/status.h"
#include "base/http/writer.h"
#include "base/strings.h"

namespace base::http {

namespace {

constexpr size_t kOutBuf = 4096;
// Body bytes held before the header goes out, so a short answer can carry
// its Content-Length instead of being chunked.
constexpr size_t kPendingMax = 4096;

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

const std::string& HTTPDate() {
  std::time_t t = std::time(nullptr);
  // Formatted once a second per thread, not once per answer.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (t == last) return text;
  last = t;
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void AppendStatusLine(std::string* out, int status) {
  if (status == 200) {
    out->append("HTTP/1.1 200 OK\r\n");
    return;
  }
  std::string text = StatusText(status);
  if (text.empty()) text = fmt::format("status code {}", status);
  fmt::format_to(std::back_inserter(*out), "HTTP/1.1 {:03d} {}\r\n", status, text);
}

// Fields with names that are no tokens are dropped rather than sent. No
// such name can match one the framing looks up, so they are skipped here,
// each name checked once, rather than removed from a copy first; a header
// whose names were all checked as they came in is written in one go.
void AppendValidFields(std::string* out, const Header& h) {
  if (h.KeysValid()) {
    AppendHeaderFields(out, h).Ignore();
    return;
  }
  for (const auto& f : h.fields()) {
    if (ValidHeaderFieldName(f.key)) AppendHeaderField(out, f);
  }
}

// The end of a chunked body: its last chunk and the trailer.
std::string ChunkedEnd(const Header& trailer) {
  std::string end = "0\r\n";
  AppendValidFields(&end, trailer);
  end += "\r\n";
  return end;
}

// Which of the fields the framing looks at are present, found in one pass
// over the header instead of one lookup each.
struct FramingFields {
  bool transfer_encoding = false, trailer = false, connection = false, date = false;
  explicit FramingFields(const Header& h) {
    for (const auto& f : h.fields()) {
      const std::string& k = f.key;
      switch (k.size()) {
        case 17: transfer_encoding = transfer_encoding || EqualFold(k, "Transfer-Encoding"); break;
        case 7: trailer = trailer || EqualFold(k, "Trailer"); break;
        case 10: connection = connection || EqualFold(k, "Connection"); break;
        case 4: date = date || EqualFold(k, "Date"); break;
        default: break;
      }
    }
  }
};

const Error& ErrBodyNotAllowed() {
  static const Error& e = *new Error(Sentinel("http: request method or response status code does not allow body"));
  return e;
}
const Error& ErrContentLength() {
  static const Error& e = *new Error(Sentinel("http: wrote more than the declared Content-Length"));
  return e;
}
const Error& ErrHijacked() {
  static const Error& e = *new Error(Sentinel("http: connection has been hijacked"));
  return e;
}

}  // namespace

Error OutBuf::Write(const char* p, size_t n) {
  if (err_) return err_;
  if (buf_.size() + n <= kOutBuf) {
    buf_.append(p, n);
    return Error();
  }
  // What is held (a head, a chunk's head) and the data leave in one call.
  std::string_view parts[2] = {buf_, std::string_view(p, n)};
  auto w = s_->WriteV(parts, 2);
  buf_.clear();
  if (!w) err_ = w.error();
  return err_;
}

Error OutBuf::WriteV(const std::string_view* parts, size_t n) {
  if (err_) return err_;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += parts[i].size();
  // Pieces that fit are held; else they leave with what is held, in one
  // call (a head and the first chunk together).
  if (buf_.size() + total <= kOutBuf) {
    for (size_t i = 0; i < n; ++i) buf_.append(parts[i]);
    return Error();
  }
  if (n > 4) {
    for (size_t i = 0; i < n; ++i)
      if (auto err = Write(parts[i].data(), parts[i].size())) return err;
    return Error();
  }
  std::string_view all[5] = {buf_};
  for (size_t i = 0; i < n; ++i) all[i + 1] = parts[i];
  auto w = s_->WriteV(all, n + 1);
  buf_.clear();
  if (!w) err_ = w.error();
  return err_;
}

Error OutBuf::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return Error();
  auto w = s_->Write(buf_.data(), buf_.size());
  buf_.clear();
  if (!w) err_ = w.error();
  return err_;
}

ResponseWriterImpl::ResponseWriterImpl(net::Stream* s, AnswerBuffers* bufs, const Request& req, bool keep_alive,
                                       std::function<Result<net::StreamPtr>()> hijack)
    : s_(s),
      out_(s, &bufs->out),
      req_(req),
      head_request_(req.method == "HEAD"),
      http11_(req.proto_major == 1 && req.proto_minor >= 1),
      hijack_(std::move(hijack)),
      close_(!keep_alive),
      pending_(bufs->pending) {
  pending_.clear();
}

base::http::Header& ResponseWriterImpl::Header() {
  if (header_moved_) {
    header_moved_ = false;
    header_ = sent_;
  }
  return header_;
}

void ResponseWriterImpl::WriteHeader(int status) {
  if (hijacked_ || wrote_header_) return;
  if (status < 100 || status > 999) status = kStatusInternalServerError;
  if (status >= 100 && status < 200 && status != kStatusSwitchingProtocols) {
    // Informational answers go out at once; the final one follows.
    std::string head;
    AppendStatusLine(&head, status);
    AppendValidFields(&head, header_);
    head += "\r\n";
    if (!out_.Write(head)) out_.Flush().Ignore();
    if (status == kStatusContinue) continue_sent_ = true;
    return;
  }
  if (status >= 500 && body_fault_ && body_fault_->load(std::memory_order_acquire)) {
    // What failed was the client's body, whatever the handler made of it.
    status = kStatusBadRequest;
    close_ = true;
  }
  status_ = status;
  wrote_header_ = true;
  // The header as it stands now is what goes out; later changes are
  // ignored. Moved, not copied: Header() gives a copy back if asked.
  sent_ = std::move(header_);
  header_.clear();
  header_moved_ = true;
  std::string_view cl = sent_.GetView("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) declared_ = v;
    else sent_.Del("Content-Length");
  }
}

Result<size_t> ResponseWriterImpl::Write(const char* p, size_t n) {
  if (hijacked_) return ErrHijacked();
  if (tail_sent_) return New("http: write after the body's last piece");
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed();
  if (n == 0) return size_t{0};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) return ErrContentLength();
  written_ += static_cast<int64_t>(n);
  if (!committed_) {
    if (pending_.size() + n <= kPendingMax) {
      if (!head_request_) pending_.append(p, n);
      return n;
    }
    if (auto err = Commit(false)) return err;
  }
  if (auto err = WriteFramed(p, n)) return err;
  return n;
}

Result<size_t> ResponseWriterImpl::WriteLast(const char* p, size_t n) {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!BodyAllowed(status_) || n == 0 || tail_sent_ || head_request_) return Write(p, n);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) return ErrContentLength();
  if (!committed_) {
    // The whole answer is here: its head is decided as at the handler's
    // end (a length where nothing says otherwise), and no stream begins.
    written_ += static_cast<int64_t>(n);
    if (auto err = Commit(true)) return err;
    if (auto err = WriteFramed(p, n)) return err;
    return n;
  }
  if (framing_ != Framing::kChunked) return Write(p, n);
  written_ += static_cast<int64_t>(n);
  char head[24];
  auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", n);
  std::string tail = "\r\n" + ChunkedEnd(trailer_);
  std::string_view parts[3] = {std::string_view(head, end.size), std::string_view(p, n), tail};
  tail_sent_ = true;
  if (auto err = out_.WriteV(parts, 3)) return err;
  return n;
}

Error ResponseWriterImpl::WriteFramed(const char* p, size_t n) {
  if (head_request_ || n == 0) return Error();
  switch (framing_) {
    case Framing::kNone:
      return Error();
    case Framing::kChunked: {
      // A whole chunk, so a reader finds its end with its data.
      char head[24];
      auto end = fmt::format_to_n(head, sizeof head, "{:x}\r\n", n);
      std::string_view parts[3] = {std::string_view(head, end.size), std::string_view(p, n), "\r\n"};
      return out_.WriteV(parts, 3);
    }
    case Framing::kLength:
    case Framing::kUntilClose:
      return out_.Write(p, n);
  }
  return Error();
}

Error ResponseWriterImpl::Commit(bool final) {
  committed_ = true;
  // The head leaves before the handler is done, by a Flush, a body past
  // what is held back, or a body moved: the answer streams, however it
  // came to. A protocol switch is no stream: the connection is given away.
  if (!final && on_stream_ && status_ != kStatusSwitchingProtocols) on_stream_(on_stream_arg_);
  base::http::Header& h = sent_;
  // Only the framing below changes these fields, so one look finds them all.
  const FramingFields has(h);
  auto drop_transfer_encoding = [&] {
    if (has.transfer_encoding) h.Del("Transfer-Encoding");
  };
  bool add_length = false;  // a length found here goes straight into the head
  if (!BodyAllowed(status_)) {
    framing_ = Framing::kNone;
    drop_transfer_encoding();
    if (status_ != kStatusNotModified) h.Del("Content-Length");
  } else if (declared_ >= 0) {
    framing_ = Framing::kLength;
    drop_transfer_encoding();
  } else if (final && trailer_.empty() && !has.trailer) {
    framing_ = Framing::kLength;
    declared_ = written_;
    drop_transfer_encoding();
    add_length = !(head_request_ && written_ == 0);
  } else if (head_request_) {
    framing_ = Framing::kNone;
    drop_transfer_encoding();
  } else if (http11_) {
    framing_ = Framing::kChunked;
    h.Set("Transfer-Encoding", "chunked");
    if (!trailer_.empty() && !has.trailer) h.Set("Trailer", TrailerNames(trailer_));
  } else {
    framing_ = Framing::kUntilClose;
    close_ = true;
    drop_transfer_encoding();
  }
  if (has.connection && HeaderValuesHaveToken(h, "Connection", "close")) close_ = true;
  if (status_ != kStatusSwitchingProtocols) {
    if (close_) h.Set("Connection", "close");
    else if (!http11_) h.Set("Connection", "keep-alive");
  }
  bool date = !has.date;

  // The head goes straight into the connection's buffer, Date last as Set
  // would have put it.
  std::string* head = out_.held();
  if (!head) return out_.err();
  AppendStatusLine(head, status_);
  AppendValidFields(head, h);
  if (add_length) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, written_);
    head->append("Content-Length: ").append(num, end).append("\r\n");
  }
  if (date) head->append("Date: ").append(HTTPDate()).append("\r\n");
  head->append("\r\n");
  if (!pending_.empty()) {
    Error err = WriteFramed(pending_.data(), pending_.size());
    pending_.clear();
    if (err) return err;
  }
  return Error();
}

Error ResponseWriterImpl::Flush() {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!committed_) {
    if (auto err = Commit(false)) return err;
  }
  return out_.Flush();
}

std::optional<Error> ResponseWriterImpl::MoveBodyFrom(SocketBody& from, int64_t n, bool* dst_failed) {
  *dst_failed = false;
  // A short answer leaves with its head in one write, as usual.
  if (hijacked_ || head_request_ || n < kSocketMoveMin) return std::nullopt;
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!BodyAllowed(status_) || declared_ < 0 || declared_ - written_ != n) return std::nullopt;
  if (!committed_) {
    if (auto err = Commit(false)) return err;
  }
  if (framing_ != Framing::kLength) return std::nullopt;
  // The head and any body bytes before these go first.
  if (auto err = out_.Flush()) return err;
  auto moved = from.MoveTo(*s_, n, dst_failed);
  if (!moved) return std::nullopt;
  if (*moved) {
    close_ = true;  // the answer is cut off: written_ stays short of declared_
    return moved;
  }
  written_ += n;
  return Error();
}

Result<net::StreamPtr> ResponseWriterImpl::Hijack() {
  if (hijacked_) return ErrHijacked();
  if (!hijack_) return New("http: Hijack not supported");
  if (committed_) {
    if (auto err = out_.Flush()) return err;
  }
  hijacked_ = true;
  return hijack_();
}

void ResponseWriterImpl::WriteContinue() {
  if (committed_ || continue_sent_ || hijacked_) return;
  continue_sent_ = true;
  if (!out_.Write("HTTP/1.1 100 Continue\r\n\r\n")) out_.Flush().Ignore();
}

bool ResponseWriterImpl::Finish() {
  if (hijacked_) return false;
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!committed_) {
    if (Commit(true)) return false;
  }
  if (framing_ == Framing::kChunked && !head_request_ && !tail_sent_) {
    if (out_.Write(ChunkedEnd(trailer_))) return false;
  }
  if (framing_ == Framing::kLength && !head_request_ && written_ != declared_) close_ = true;
  if (out_.Flush()) return false;
  if (status_ == kStatusSwitchingProtocols) return false;
  return !close_ && framing_ != Framing::kUntilClose;
}

}  // namespace base::http
