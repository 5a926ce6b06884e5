#include "base/http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>

namespace base::http {

const Kind kMalformed{"malformed HTTP message"};

namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr uint32_t kHeaderLimit = 1u << 20;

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

  Result<size_t> ReadBody(BufReader& r, char* p, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (this->is_done()) return ErrEOF();
      auto buf = r.Peek();
      if (!buf.empty()) {
        out_ = p;
        out_cap_ = n;
        out_len_ = 0;
        error_code ec;
        size_t used = this->put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        r.Consume(used);
        out_ = nullptr;
        if (out_len_ > 0) return out_len_;
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::header_limit) return ErrBufferFull();
          return Malformed(ec);
        }
        if (!ec && used > 0) continue;
        if (this->is_done()) return ErrEOF();
      }
      if (auto err = r.Fill()) {
        if (!Is(err, ErrEOF())) return err;
        if (!until_eof_) return ErrUnexpectedEOF();
        error_code ec;
        this->put_eof(ec);
        if (ec) return ErrUnexpectedEOF();
        return ErrEOF();
      }
    }
  }

  bool Done() const override { return this->is_done(); }
  const Header& trailer() const override { return trailer_; }

 private:
  Error Malformed(const error_code& ec) {
    return New(kMalformed, std::string(isRequest ? "malformed HTTP request: " : "malformed HTTP response: ") +
                               ec.message());
  }

  void Finish() {
    head_->content_length = std::nullopt;
    if (auto cl = this->content_length()) head_->content_length = *cl;
    head_->chunked = this->chunked();
    head_->keep_alive = this->keep_alive();
    // A message that is already complete after its head has no body.
    head_->has_body = !this->is_done();
    head_->until_eof = head_->has_body && this->need_eof();
    until_eof_ = head_->until_eof;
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

  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    std::string k(name.data(), name.size());
    std::string v(value.data(), value.size());
    if (head_) head_->header.Add(k, std::move(v));
    else trailer_.Add(k, std::move(v));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

  size_t Take(string_view body) {
    if (!out_) return 0;
    size_t k = std::min(body.size(), out_cap_ - out_len_);
    std::memcpy(out_ + out_len_, body.data(), k);
    out_len_ += k;
    return k;
  }

  size_t on_body_impl(string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return Take(body); }
  void on_finish_impl(error_code&) override {}

  Head* head_ = nullptr;
  Header trailer_;
  bool until_eof_ = false;
  char* out_ = nullptr;
  size_t out_cap_ = 0;
  size_t out_len_ = 0;
};

}  // namespace

std::unique_ptr<Parser> Parser::ForRequest() { return std::make_unique<BeastParser<true>>(false); }

std::unique_ptr<Parser> Parser::ForResponse(bool no_body) {
  return std::make_unique<BeastParser<false>>(no_body);
}

}  // namespace base::http
