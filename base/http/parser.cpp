#include "base/http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <array>
#include <cstring>
#include <optional>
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

// Heads up to this size, whole in the first read, are tried without
// Beast first (see FastHead); the rest go to Beast from their first byte.
constexpr size_t kFastMax = 8192;

// Byte classes for FastHead.
constexpr uint8_t kTok = 1;     // a field-name (token) byte
constexpr uint8_t kVal = 2;     // a byte Beast takes in a value or reason: no control but HTAB
constexpr uint8_t kTarget = 4;  // visible ASCII (Beast also takes obs-text, which goes to it)
constexpr uint8_t kLow = 8;
constexpr uint8_t kUp = 16;

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 0x20 && c != 0x7f) || c == '\t') t[c] |= kVal;
    if (c > 0x20 && c < 0x7f) t[c] |= kTarget;
  }
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTok | kLow;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTok | kUp;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTok;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kTok;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// A field name read byte by byte, at [byte * 2 + due], due being 1 where
// the canonical form has an upper-case letter (first, after '-'): bit 0
// the byte is a token byte, bit 1 its case is off the canonical form,
// bit 2 the next byte's due.
constexpr std::array<uint8_t, 512> MakeNameSteps() {
  std::array<uint8_t, 512> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = kClasses[c];
    if (!(k & kTok)) continue;
    for (int due = 0; due < 2; ++due)
      t[c * 2 + due] = static_cast<uint8_t>(1 | ((k & (due ? kLow : kUp)) ? 2 : 0) | (c == '-' ? 4 : 0));
  }
  return t;
}
constexpr std::array<uint8_t, 512> kNameSteps = MakeNameSteps();

uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

bool EqualLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] | 0x20) != lower[i]) return false;
  return true;
}

enum class Fast { kDone, kBeast };

// The ':' ending a field name at p made of letters, digits and '-' in
// canonical case (upper first and after '-', lower elsewhere), found eight
// bytes at a time; null for any other name, or with fewer than eight bytes
// left before end, which the byte loop then reads. Bytes past the first
// one that is none of those are read but never decide anything.
const char* CanonicalNameEnd(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t due = 0x80;  // the first byte's upper-case flag
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Exact for every byte up to the first one at 0x80 or more: the sums
    // below carry out of no such byte.
    uint64_t lw = w | (0x20 * kOnes);
    uint64_t letter = (lw + (0x80 - 'a') * kOnes) & ~(lw + (0x80 - 'z' - 1) * kOnes);
    uint64_t digit = (w + (0x80 - '0') * kOnes) & ~(w + (0x80 - '9' - 1) * kOnes);
    uint64_t x = w ^ ('-' * kOnes);
    uint64_t dash = ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;
    uint64_t stop = ~((letter | digit | dash) & ~w) & kHigh;
    uint64_t lower = letter & (w << 2) & kHigh;  // 0x20 set: lower case
    uint64_t upper = letter & ~(w << 2) & kHigh;
    uint64_t at = ((dash << 8) | due) & kHigh;  // bytes due upper case
    uint64_t in = stop ? (stop & (~stop + 1)) - 1 : ~0ull;  // bytes before the first stop
    if (((upper & ~at) | (lower & at)) & in) return nullptr;
    if (stop) {
      const char* q = p + (__builtin_ctzll(stop) >> 3);
      return *q == ':' ? q : nullptr;
    }
    due = dash >> 56;
  }
  return nullptr;
}

// Past the bytes at p that Beast takes in a value (no control but HTAB,
// no DEL), eight at a time while none is below 0x20 or DEL.
const char* SkipValue(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t del = w ^ (0x7f * kOnes);
    if (((w - 0x20 * kOnes) & ~w & kHigh) | ((del - kOnes) & ~del & kHigh)) break;
    p += 8;
  }
  while (p < end && (ClassOf(*p) & kVal)) ++p;
  return p;
}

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

// Beast's parser, for the heads the fast path leaves to it: made only
// then, and only for that head (Beast's parser cannot be reset).
template <bool isRequest>
class BeastHead final : public bhttp::basic_parser<isRequest> {
 public:
  explicit BeastHead(bool no_body) {
    this->header_limit(kHeaderLimit);
    this->body_limit(boost::none);
    // One step per put(): the head alone, then one body piece per call.
    this->eager(false);
    if (no_body) this->skip(true);
  }

  Head* head = nullptr;  // filled by the callbacks

 private:
  void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                       error_code&) override {
    head->method.assign(method.data(), method.size());
    head->target.assign(target.data(), target.size());
    head->version = version;
  }

  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    head->status = code;
    head->reason.assign(reason.data(), reason.size());
    head->version = version;
  }

  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    // Beast has checked the name to be a token; a name it knows has its
    // canonical form ready.
    std::string v(value.data(), value.size());
    if (f != bhttp::field::unknown) head->header.AddParsed(CanonicalName(f), std::move(v), /*canonical=*/true);
    else head->header.AddParsed(std::string_view(name.data(), name.size()), std::move(v));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

  // The body never reaches Beast.
  size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}
};

template <bool isRequest>
class MessageParser final : public Parser {
 public:
  MessageParser(bool no_body, bool fast) : no_body_(no_body), fast_(fast) {}

  void Reset(bool no_body) override {
    no_body_ = no_body;
    beast_.reset();
    head_ = nullptr;
    trailer_.clear();
    state_ = Body::kDone;
    chunked_ = false;
    left_ = size_ = 0;
    framed_ = 0;
    scan_ = line_ = 0;
    bare_ = false;
  }

  Error ReadHead(BufReader& r, Head* out) override {
    head_ = out;
    // A head that the source's error cut short goes on where Beast left
    // it when read again into the same out.
    bool got_any = beast_.has_value();
    bool fast = fast_ && !beast_ && out->header.empty();
    for (;;) {
      auto buf = r.Peek();
      if (isRequest && !(beast_ && beast_->got_some())) {
        // Tolerate blank lines between requests.
        size_t skip = 0;
        while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
        r.Consume(skip);
        buf = r.Peek();
      }
      if (!buf.empty()) {
        got_any = true;
        if (fast) {
          size_t used = 0;
          Fast f = FastHead(buf, &used);
          if (f == Fast::kDone) {
            r.Consume(used);
            head_ = nullptr;
            return Error();
          }
          // Beast's from the first byte, whatever comes.
          out->header.clear();
          fast = false;
        }
      }
      if (!buf.empty() && !fast) {
        if (!beast_) {
          // Beast takes CRLF only, and a recipient may accept lines ended
          // by LF alone (engine clients send them): Beast gets the head
          // once it is whole, such lines given their CR.
          size_t end = ScanHead(buf);
          if (end == kBadCR) {
            end = buf.size();
            bare_ = false;  // refused as it stands
          }
          if (end == std::string_view::npos) {
            if (buf.size() >= kHeaderLimit) return ErrBufferFull();
            if (auto err = r.Fill()) {
              if (Is(err, ErrEOF())) return ErrUnexpectedEOF();
              return err;
            }
            continue;
          }
          beast_.emplace(no_body_);
          beast_->head = out;
          if (bare_) {
            std::string crlf = WithCRLF(buf.substr(0, end));
            scan_ = line_ = 0;
            bare_ = false;
            error_code ec;
            beast_->put(boost::asio::const_buffer(crlf.data(), crlf.size()), ec);
            if (!beast_->is_header_done()) return Malformed(ec ? ec.message() : std::string("bad head"));
            r.Consume(end);
            FinishHead();
            return Error();
          }
          scan_ = line_ = 0;
          bare_ = false;
        }
        auto& b = *beast_;
        error_code ec;
        size_t used = b.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        r.Consume(used);
        if (b.is_header_done()) {
          FinishHead();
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

  // The framing Beast found for the head it has read.
  void FinishHead() {
    auto& b = *beast_;
    std::optional<uint64_t> cl;
    if (auto n = b.content_length()) cl = *n;
    // A message that is already complete after its head has no body.
    bool body = !b.is_done();
    Finish(cl, b.chunked(), b.keep_alive(), body, body && b.need_eof());
    head_ = nullptr;
  }

  // The end of the head at the start of buf (past its empty line), npos
  // while it has not all come, or kBadCR for a CR that ends no line (Beast
  // refuses it at once); notes in bare_ a line ended by LF alone. Goes on
  // from where the last call stopped, so a head that comes in small pieces
  // is read once.
  static constexpr size_t kBadCR = std::string_view::npos - 1;
  size_t ScanHead(std::string_view buf) {
    for (size_t i = scan_; i < buf.size(); ++i) {
      if (buf[i] == '\r') {
        if (i + 1 < buf.size() && buf[i + 1] != '\n') return kBadCR;
        continue;
      }
      if (buf[i] != '\n') continue;
      const bool cr = i > line_ && buf[i - 1] == '\r';
      if (!cr) bare_ = true;
      const bool empty = i == line_ + (cr ? 1 : 0);
      line_ = i + 1;
      if (empty) return line_;
    }
    // A CR last in buf is looked at again with the byte after it.
    scan_ = !buf.empty() && buf.back() == '\r' ? buf.size() - 1 : buf.size();
    return std::string_view::npos;
  }

  // head with every line ended by CRLF.
  static std::string WithCRLF(std::string_view head) {
    std::string out;
    out.reserve(head.size() + head.size() / 8 + 2);
    size_t at = 0;
    while (at < head.size()) {
      size_t nl = head.find('\n', at);
      size_t end = nl > at && head[nl - 1] == '\r' ? nl - 1 : nl;
      out.append(head.substr(at, end - at));
      out.append("\r\n");
      at = nl + 1;
    }
    return out;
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
  bool EndHeld(const BufReader& r) const override {
    std::string_view held = r.Peek();
    switch (state_) {
      case Body::kDone:
        return true;
      case Body::kChunkEnd:
        return held == "\r\n0\r\n\r\n";
      case Body::kFrame:
        return framed_ == 0 && held == "\r\n0\r\n\r\n";
      case Body::kChunkSize:
        return held == "0\r\n\r\n";
      case Body::kData:
        return !chunked_ && r.Buffered() >= left_;
      default:
        return false;
    }
  }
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

  void Finish(std::optional<uint64_t> content_length, bool chunked, bool keep_alive, bool has_body,
              bool until_eof) {
    head_->content_length = content_length;
    head_->chunked = chunked;
    head_->keep_alive = keep_alive;
    head_->has_body = has_body;
    head_->until_eof = until_eof;
    chunked_ = chunked;
    if (!has_body) state_ = Body::kDone;
    else if (chunked) state_ = Body::kChunkSize;
    else if (content_length) {
      left_ = *content_length;
      state_ = left_ > 0 ? Body::kData : Body::kDone;
    } else state_ = Body::kUntilEOF;
  }

  // A whole head in buf, parsed in one pass without Beast: Beast's cost
  // per field is most of a small message's. Only a strict subset of what
  // Beast accepts is taken here, with the very result Beast gives for it:
  // HTTP/1.0 or 1.1, an upper-case method, an ASCII target, no obs-fold,
  // names not canonical up to 64 bytes, one Content-Length of plain
  // digits, a lone "chunked" and no Content-Length with it, one-token
  // Connection values, the whole head in buf. Anything else, and so every
  // malformed head, returns kBeast before anything is consumed, and Beast
  // parses (or refuses) it from its first byte, as it would have anyway.
  Fast FastHead(std::string_view buf, size_t* used) {
    // Past kFastMax the head is Beast's, whose limit then holds.
    buf = buf.substr(0, kFastMax);
    const char* p = buf.data();
    const char* const end = p + buf.size();
    Head* h = head_;
    // Each line is found first: its LF then stops every scan within it.
    auto line_end = [&]() -> const char* {
      return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    };
    const char* nl = line_end();
    if (!nl) return Fast::kBeast;
    bool http11;
    if constexpr (isRequest) {
      const char* m = p;
      while (*p >= 'A' && *p <= 'Z') ++p;
      if (p == m || *p != ' ') return Fast::kBeast;
      const char* t = ++p;
      while (ClassOf(*p) & kTarget) ++p;
      if (p == t || *p != ' ') return Fast::kBeast;
      const char* target_end = p++;
      if (nl - p != 9 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r')
        return Fast::kBeast;
      http11 = p[7] == '1';
      h->method.assign(m, static_cast<size_t>(t - 1 - m));
      h->target.assign(t, static_cast<size_t>(target_end - t));
    } else {
      if (nl - p < 14 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != ' ' ||
          p[12] != ' ')
        return Fast::kBeast;
      int status = 0;
      for (int i = 9; i < 12; ++i) {
        if (p[i] < '0' || p[i] > '9') return Fast::kBeast;
        status = status * 10 + (p[i] - '0');
      }
      http11 = p[7] == '1';
      const char* reason = p + 13;
      const char* q = reason;
      while (ClassOf(*q) & kVal) ++q;
      if (q + 1 != nl || *q != '\r') return Fast::kBeast;
      h->status = status;
      h->reason.assign(reason, static_cast<size_t>(q - reason));
    }
    h->version = http11 ? 11 : 10;
    p = nl + 1;

    constexpr unsigned kLength = 1, kChunked = 2, kClose = 4, kKeepAlive = 8;
    unsigned flags = 0;
    uint64_t length = 0;
    constexpr size_t kMaxName = 64;
    char key[kMaxName];
    for (;;) {
      if (end - p < 2) return Fast::kBeast;
      if (p[0] == '\r') {
        if (p[1] != '\n') return Fast::kBeast;
        p += 2;
        break;
      }
      if (!(nl = line_end())) return Fast::kBeast;
      // The name; most come canonical and are taken as they are.
      const char* n = p;
      unsigned off = 0;
      if (const char* colon = CanonicalNameEnd(p, end)) {
        p = colon;
      } else {
        unsigned due = 1;
        for (;; ++p) {
          unsigned e = kNameSteps[static_cast<unsigned char>(*p) * 2 + due];
          if (!(e & 1)) break;
          off |= e;
          due = e >> 2;
        }
        off &= 2;
      }
      if (p == n || *p != ':') return Fast::kBeast;
      std::string_view name(n, static_cast<size_t>(p - n));
      if (off) {
        if (name.size() > kMaxName) return Fast::kBeast;
        bool upper = true;
        for (size_t i = 0; i < name.size(); ++i) {
          char ch = name[i];
          uint8_t c = ClassOf(ch);
          if (upper && (c & kLow)) ch = static_cast<char>(ch - 'a' + 'A');
          else if (!upper && (c & kUp)) ch = static_cast<char>(ch - 'A' + 'a');
          upper = ch == '-';
          key[i] = ch;
        }
        name = std::string_view(key, name.size());
      }
      ++p;
      while (*p == ' ' || *p == '\t') ++p;
      const char* v = p;
      p = SkipValue(p, nl);
      const char* v_end = p;
      if (*p != '\r' || p + 1 != nl) return Fast::kBeast;
      p = nl + 1;
      // A line that goes on after its CRLF (obs-fold) is Beast's.
      if (p == end || *p == ' ' || *p == '\t') return Fast::kBeast;
      while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t')) --v_end;
      std::string_view value(v, static_cast<size_t>(v_end - v));
      // The fields Beast's framing reads (do_field), in their simplest forms.
      if (name.size() == 14 && std::memcmp(name.data(), "Content-Length", 14) == 0) {
        if ((flags & (kLength | kChunked)) || value.empty() || value.size() > 19) return Fast::kBeast;
        for (char c : value) {
          if (c < '0' || c > '9') return Fast::kBeast;
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        flags |= kLength;
      } else if (name.size() == 17 && std::memcmp(name.data(), "Transfer-Encoding", 17) == 0) {
        if ((flags & (kLength | kChunked)) || !EqualLower(value, "chunked")) return Fast::kBeast;
        flags |= kChunked;
      } else if ((name.size() == 10 && std::memcmp(name.data(), "Connection", 10) == 0) ||
                 (name.size() == 16 && std::memcmp(name.data(), "Proxy-Connection", 16) == 0)) {
        if (value.empty()) return Fast::kBeast;
        for (char c : value)
          if (!(ClassOf(c) & kTok)) return Fast::kBeast;
        if (EqualLower(value, "close")) flags |= kClose;
        else if (EqualLower(value, "keep-alive")) flags |= kKeepAlive;
      }
      h->header.AddCanonical(name, value);
    }
    *used = static_cast<size_t>(p - buf.data());

    // Beast's finish_header and keep_alive, for the same flags.
    bool body = false, eof = false;
    if constexpr (isRequest) {
      body = (flags & kLength) ? length > 0 : (flags & kChunked) != 0;
    } else {
      int status = h->status;
      if (no_body_ || status / 100 == 1 || status == 204 || status == 304) body = false;
      else if (flags & kLength) body = length > 0;
      else if (flags & kChunked) body = true;
      else body = eof = true;
    }
    bool keep = (http11 ? !(flags & kClose) : (flags & kKeepAlive) != 0) && !eof;
    std::optional<uint64_t> cl;
    if (flags & kLength) cl = length;
    Finish(cl, (flags & kChunked) != 0, keep, body, eof);
    return Fast::kDone;
  }

  bool no_body_;
  const bool fast_;
  std::optional<BeastHead<isRequest>> beast_;  // made for a head the fast path leaves
  Head* head_ = nullptr;
  Header trailer_;
  Body state_ = Body::kDone;
  bool chunked_ = false;
  uint64_t left_ = 0;  // of the current chunk or of the whole body
  uint64_t size_ = 0;  // of the current chunk
  char frame_[24];     // a chunk's end and the next size line, read past p
  size_t framed_ = 0;  // bytes in frame_
  size_t scan_ = 0;    // how far ScanHead has read the buffered head
  size_t line_ = 0;    // where its current line starts
  bool bare_ = false;  // a line of it ends in LF alone
};

}  // namespace

std::unique_ptr<Parser> Parser::ForRequest() { return std::make_unique<MessageParser<true>>(false, true); }

std::unique_ptr<Parser> Parser::ForResponse(bool no_body) {
  return std::make_unique<MessageParser<false>>(no_body, true);
}

std::unique_ptr<Parser> Parser::BeastOnly(bool request, bool no_body) {
  if (request) return std::make_unique<MessageParser<true>>(false, false);
  return std::make_unique<MessageParser<false>>(no_body, false);
}

}  // namespace base::http
