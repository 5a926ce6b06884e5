#include "base/http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <cstring>
#include <vector>

namespace base::http {

const Kind kMalformed{"malformed HTTP message"};

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr uint32_t kHeaderLimit = 1u << 20;
// A chunk-size line, extensions included.
constexpr size_t kLineLimit = 4096;
// Chunks from this size on are read across their end straight into the
// caller's memory; smaller ones are framed from the buffer.
constexpr uint64_t kAcrossMin = 4096;

// The canonical form of each name Beast knows, made once.
std::string_view CanonicalName(bhttp::field f) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (unsigned i = 0; i <= static_cast<unsigned>(bhttp::field::xref); ++i) {
      auto s = bhttp::to_string(static_cast<bhttp::field>(i));
      v.push_back(CanonicalHeaderKey(std::string_view(s.data(), s.size())));
    }
    return v;
  }();
  return names[static_cast<unsigned>(f)];
}

template <bool isRequest>
class BeastParser final : public bhttp::basic_parser<isRequest>, public Parser {
 public:
  explicit BeastParser(bool no_body) {
    this->header_limit(kHeaderLimit);
    this->body_limit(boost::none);
    // One step per put(): the head alone, then one body piece per call.
    this->eager(false);
    if (no_body) this->skip(true);
  }

  Error ReadHead(BufReader& r, Head* out) override {
    head_ = out;
    bool got_any = false;
    for (;;) {
      auto buf = r.Peek();
      if (isRequest && !this->got_some()) {
        // Tolerate blank lines between requests.
        size_t skip = 0;
        while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
        r.Consume(skip);
        buf = r.Peek();
      }
      if (!buf.empty()) {
        got_any = true;
        error_code ec;
        size_t used = this->put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        r.Consume(used);
        if (this->is_header_done()) {
          Finish();
          head_ = nullptr;
          return Error();
        }
        if (ec == bhttp::error::header_limit) return ErrBufferFull();
        if (ec && ec != bhttp::error::need_more) return Malformed(ec);
        if (!ec && used > 0) continue;
      }
      if (auto err = r.Fill()) {
        if (Is(err, ErrEOF())) return got_any ? ErrUnexpectedEOF() : ErrEOF();
        return err;
      }
    }
  }

  // The body is framed here, not by Beast: its bytes then go from the
  // buffer, or once the buffer is empty straight from the source, into the
  // caller's memory with no copy in between.
  Result<size_t> ReadBody(BufReader& r, char* p, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      switch (state_) {
        case Body::kDone:
          return ErrEOF();
        case Body::kUntilEOF: {
          auto got = r.Read(p, n);
          if (!got && Is(got.error(), ErrEOF())) state_ = Body::kDone;
          return got;
        }
        case Body::kData: {
          size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
          if (chunked_ && want == left_ && size_ >= kAcrossMin && r.Buffered() == 0) {
            auto got = ReadAcross(r, p, n);
            if (!got || *got > 0) return got;
            break;
          }
          // The rest of a chunk goes straight into p, and the same read
          // catches the chunk's end and the next head in the buffer.
          auto got = chunked_ && want == left_ ? r.ReadThrough(p, want) : r.Read(p, want);
          if (!got) return Is(got.error(), ErrEOF()) ? Error(ErrUnexpectedEOF()) : got.error();
          left_ -= *got;
          if (left_ == 0) ChunkIn();
          return got;
        }
        case Body::kFrame: {
          if (r.Buffered() > 0) {
            // Framed from the buffer, with what was taken of it so far.
            r.Unread(std::string_view(frame_, framed_));
            framed_ = 0;
            state_ = Body::kChunkEnd;
            break;
          }
          auto got = ReadAcross(r, p, n);
          if (!got || *got > 0) return got;
          break;
        }
        case Body::kChunkSize:
          if (auto err = ReadChunkSize(r)) return err;
          break;
        case Body::kChunkEnd: {
          std::string_view line;
          if (auto err = ReadLine(r, &line)) return err;
          if (!line.empty()) return Malformed("bad chunk end");
          state_ = Body::kChunkSize;
          break;
        }
        case Body::kTrailer:
          if (auto err = ReadTrailer(r)) return err;
          break;
      }
    }
  }

  bool Done() const override { return state_ == Body::kDone; }
  const Header& trailer() const override { return trailer_; }

 private:
  // kFrame: after a large chunk, its end and the next size line are taken
  // into frame_ as they come (framed_ bytes so far), the next chunk's data
  // straight into the caller's memory.
  enum class Body { kDone, kUntilEOF, kData, kFrame, kChunkSize, kChunkEnd, kTrailer };

  Error Malformed(const error_code& ec) { return Malformed(ec.message()); }
  Error Malformed(const std::string& what) {
    return New(kMalformed, std::string(isRequest ? "malformed HTTP request: " : "malformed HTTP response: ") + what);
  }

  // One line without its CRLF (or bare LF), consumed from r. The view is
  // valid until the next read from r.
  Error ReadLine(BufReader& r, std::string_view* line) {
    for (;;) {
      auto buf = r.Peek();
      size_t eol = buf.find('\n');
      if (eol != std::string_view::npos) {
        size_t end = eol > 0 && buf[eol - 1] == '\r' ? eol - 1 : eol;
        *line = buf.substr(0, end);
        r.Consume(eol + 1);
        return Error();
      }
      if (buf.size() > kLineLimit) return Malformed("chunk line too long");
      if (auto err = r.Fill()) return Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
    }
  }

  // The whole of a chunk's data is in (or the body's).
  void ChunkIn() {
    framed_ = 0;
    state_ = !chunked_ ? Body::kDone : size_ >= kAcrossMin ? Body::kFrame : Body::kChunkEnd;
  }

  // With the buffer empty, one read of the source for the rest of a large
  // chunk (none in kFrame), the framing after it and the next chunk's
  // data, all but the framing straight into p. The framing goes to frame_
  // as long as it looks like the current chunk's ("\r\n", as many hex
  // digits, "\r\n": pieces of one size, the usual case), so the next
  // chunk's data goes on in p right where this one's ends. Framing of any
  // other form, and bytes past the next chunk, are put back into r's
  // buffer and framed from there. Returns the bytes in p, 0 when the read
  // brought framing only.
  Result<size_t> ReadAcross(BufReader& r, char* p, size_t n) {
    size_t have = state_ == Body::kData ? static_cast<size_t>(left_) : 0;
    size_t g = 4 + HexDigits(size_);
    size_t more = static_cast<size_t>(std::min<uint64_t>(n - have, size_));
    std::span<char> parts[3] = {{p, have}, {frame_ + framed_, g - framed_}, {p + have, more}};
    auto got = r.ReadV(parts, 3);
    if (!got) return Is(got.error(), ErrEOF()) ? Error(ErrUnexpectedEOF()) : got.error();
    size_t k = *got;
    if (k <= have) {
      left_ -= k;
      if (left_ == 0) ChunkIn();
      return k;
    }
    k -= have;
    left_ = 0;
    state_ = Body::kFrame;
    size_t framing = std::min(k, g - framed_);
    framed_ += framing;
    size_t after = k - framing;
    std::string_view f(frame_, framed_);
    // Part of a frame of the expected form: the rest comes with the next
    // read (no size line is whole yet, so any framing would wait for it).
    if (framed_ < g && FramePrefix(f, g)) return have;
    uint64_t next = 0;
    if (framed_ == g && FramePrefix(f, g) && (next = FrameSize(f)) > 0) {
      size_t data = static_cast<size_t>(std::min<uint64_t>(after, next));
      size_ = next;
      left_ = next - data;
      state_ = Body::kData;
      if (left_ == 0) ChunkIn();
      else framed_ = 0;
      r.Unread(std::string_view(p + have + data, after - data));
      return have + data;
    }
    r.Unread(f, std::string_view(p + have, after));
    framed_ = 0;
    state_ = Body::kChunkEnd;
    return have;
  }

  // f is the start of (or all of) "\r\n", g - 4 hex digits, "\r\n".
  static bool FramePrefix(std::string_view f, size_t g) {
    for (size_t i = 0; i < f.size(); ++i) {
      bool ok = i == 0 || i == g - 2 ? f[i] == '\r' : i == 1 || i == g - 1 ? f[i] == '\n' : HexValue(f[i]) >= 0;
      if (!ok) return false;
    }
    return true;
  }

  // The size of a whole frame that FramePrefix accepted.
  static uint64_t FrameSize(std::string_view f) {
    uint64_t v = 0;
    for (char c : f.substr(2, f.size() - 4)) v = v * 16 + static_cast<uint64_t>(HexValue(c));
    return v;
  }

  static size_t HexDigits(uint64_t v) {
    size_t d = 1;
    while (v >>= 4) ++d;
    return d;
  }

  static int HexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  }

  Error ReadChunkSize(BufReader& r) {
    std::string_view line;
    if (auto err = ReadLine(r, &line)) return err;
    line = line.substr(0, line.find(';'));  // extensions are ignored
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 15) return Malformed("bad chunk length");
    uint64_t size = 0;
    for (char c : line) {
      int d = HexValue(c);
      if (d < 0) return Malformed("bad chunk length");
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (size == 0) {
      state_ = Body::kTrailer;
    } else {
      left_ = size_ = size;
      state_ = Body::kData;
    }
    return Error();
  }

  Error ReadTrailer(BufReader& r) {
    size_t total = 0;
    for (;;) {
      std::string_view line;
      if (auto err = ReadLine(r, &line)) return err;
      if (line.empty()) {
        state_ = Body::kDone;
        return Error();
      }
      total += line.size();
      if (total > kHeaderLimit) return ErrBufferFull();
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Malformed("bad trailer field");
      std::string_view name = line.substr(0, colon);
      if (!ValidHeaderFieldName(name)) return Malformed("bad trailer field");
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      trailer_.AddParsed(name, std::string(value));
    }
  }

  void Finish() {
    head_->content_length = std::nullopt;
    if (auto cl = this->content_length()) head_->content_length = *cl;
    head_->chunked = this->chunked();
    head_->keep_alive = this->keep_alive();
    // A message that is already complete after its head has no body.
    head_->has_body = !this->is_done();
    head_->until_eof = head_->has_body && this->need_eof();
    chunked_ = head_->chunked;
    if (!head_->has_body) state_ = Body::kDone;
    else if (head_->chunked) state_ = Body::kChunkSize;
    else if (head_->content_length) {
      left_ = *head_->content_length;
      state_ = left_ > 0 ? Body::kData : Body::kDone;
    } else state_ = Body::kUntilEOF;
  }

  void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                       error_code&) override {
    head_->method.assign(method.data(), method.size());
    head_->target.assign(target.data(), target.size());
    head_->version = version;
  }

  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    head_->status = code;
    head_->reason.assign(reason.data(), reason.size());
    head_->version = version;
  }

  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    // Beast has checked the name to be a token; a name it knows has its
    // canonical form ready.
    std::string v(value.data(), value.size());
    Header& h = head_ ? head_->header : trailer_;
    if (f != bhttp::field::unknown) h.AddParsed(CanonicalName(f), std::move(v), /*canonical=*/true);
    else h.AddParsed(std::string_view(name.data(), name.size()), std::move(v));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

  // The body never reaches Beast.
  size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  Head* head_ = nullptr;
  Header trailer_;
  Body state_ = Body::kDone;
  bool chunked_ = false;
  uint64_t left_ = 0;  // of the current chunk or of the whole body
  uint64_t size_ = 0;  // of the current chunk
  char frame_[24];     // a chunk's end and the next size line, read past p
  size_t framed_ = 0;  // bytes in frame_
};

}  // namespace

std::unique_ptr<Parser> Parser::ForRequest() { return std::make_unique<BeastParser<true>>(false); }

std::unique_ptr<Parser> Parser::ForResponse(bool no_body) {
  return std::make_unique<BeastParser<false>>(no_body);
}

}  // namespace base::http
