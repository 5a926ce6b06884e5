#include <atomic>
#include <charconv>
#include <optional>
#include <cerrno>
#include <condition_variable>

#include "base/http/buffered_stream.h"
#include "base/http/parser.h"
#include "base/http/socket_body.h"
#include "base/http/status.h"
#include "base/http/transport_conn.h"
#include "base/http/writer.h"
#include "base/net/neterror.h"
#include "base/task.h"

namespace base::http {

namespace {

// Bodies up to this size go out with the head in one write, on the
// caller's task; larger ones stream from a writer task of their own.
constexpr size_t kInlineBody = 64 * 1024;

bool Idempotent(const Request& r) {
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE" ||
         r.header.Has("Idempotency-Key") || r.header.Has("X-Idempotency-Key");
}

const Error& ErrReadOnClosedBody() {
  static const Error& e = *new Error(Sentinel("http: read on closed response body"));
  return e;
}

// Reads a stream as a body (the 101 answer's).
class StreamBody : public ReadCloser {
 public:
  explicit StreamBody(net::StreamPtr s) : s_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  Error Close() override { return s_->Close(); }

 private:
  net::StreamPtr s_;
};

// Yields one byte read ahead, then the rest of the body.
class PrefixBody : public ReadCloser {
 public:
  PrefixBody(char first, BodyPtr rest) : first_(first), rest_(std::move(rest)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    if (!sent_) {
      sent_ = true;
      p[0] = first_;
      return size_t{1};
    }
    return rest_->Read(p, n);
  }
  Error Close() override { return rest_->Close(); }

 private:
  char first_;
  bool sent_ = false;
  BodyPtr rest_;
};


struct Exchange {
  std::shared_ptr<Transport::Conn> conn;
  PoolLimits opts;  // what the pool needs of the options the request went out with
  Context ctx;
  detail::AfterFuncStop unhook;  // removes the context hook; false once it ran
  bool keep_alive = false;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool write_done = false;
  Error write_err;
  bool write_failed = false;  // the connection refused the bytes
  bool finished = false;
  bool put_after_write = false;  // the answer is done; reuse once the request is

  void WriteDone(Error err, bool failed_on_conn) {
    bool put = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      write_done = true;
      write_err = err;
      write_failed = failed_on_conn;
      put = put_after_write && !err;
      put_after_write = false;
    }
    cv.notify_all();
    if (put && conn->pool) {
      conn->pool->Put(conn, opts);
      return;
    }
    // A request cut short leaves the connection in no state to reuse, and
    // the server waiting for the rest. One the server stopped reading may
    // still hold its answer: only the writing ends.
    if (err && failed_on_conn) conn->stream->CloseWrite().Ignore();
    else if (err || put) conn->stream->Close().Ignore();
  }

  void WaitWrite() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return write_done; });
  }

  // Ends the exchange: the connection goes back to the pool when it may,
  // else it is closed.
  void Finish(bool reusable) {
    bool ok;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (finished) return;
      finished = true;
      bool hook_ok = unhook();
      if (reusable && hook_ok && !write_done && !opts.disable_keep_alives) {
        put_after_write = true;
        return;
      }
      ok = reusable && hook_ok && write_done && !write_err && !opts.disable_keep_alives;
    }
    if (ok && conn->pool) {
      conn->pool->Put(conn, opts);
      return;
    }
    conn->stream->Close().Ignore();
  }
};

// length: the answer's Content-Length, -1 for another framing.
class ClientBody : public ReadCloser, public SocketBody {
 public:
  ClientBody(std::shared_ptr<Exchange> ex, std::unique_ptr<Parser> p, std::shared_ptr<Header> trailer, int64_t length)
      : ex_(std::move(ex)), p_(std::move(p)), trailer_(std::move(trailer)), length_(length) {}
  ~ClientBody() override { ex_->Finish(false); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ErrReadOnClosedBody();
    if (err_) return err_;
    if (done_) return ErrEOF();
    if (n == 0) return size_t{0};
    auto r = p_->ReadBody(ex_->conn->br, buf, n);
    if (r) {
      read_ += static_cast<int64_t>(*r);
      if (p_->Done()) End();
      return r;
    }
    if (Is(r.error(), ErrEOF())) {
      End();
      return ErrEOF();
    }
    err_ = r.error();
    if (auto cerr = ex_->ctx.Err()) err_ = cerr;
    else if (closed_) err_ = ErrReadOnClosedBody();
    ex_->Finish(false);
    return err_;
  }

  Error Close() override {
    closed_ = true;
    if (!done_) ex_->Finish(false);
    return Error();
  }

  size_t Held() override { return closed_ || err_ || done_ ? 0 : ex_->conn->br.Buffered(); }

  std::optional<Error> MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) override {
    *dst_failed = false;
    auto& c = *ex_->conn;
    if (closed_ || err_ || done_ || length_ < 0 || length_ - read_ != n) return std::nullopt;
    if (n - static_cast<int64_t>(c.br.Buffered()) < kSocketMoveMin) return std::nullopt;
    int64_t moved = 0;
    Error err = MoveSocketBytes(c.br, *c.stream, dst, n, dst_failed, &moved);
    read_ += moved;
    if (!err) {
      End();  // a length-delimited answer has no trailer
      return Error();
    }
    err_ = err;
    if (auto cerr = ex_->ctx.Err(); cerr && !*dst_failed) err_ = cerr;
    ex_->Finish(false);
    return err_;
  }

 private:
  void End() {
    done_ = true;
    // Most answers have none: nothing to copy then.
    if (const Header& t = p_->trailer(); !t.empty() || !trailer_->empty()) *trailer_ = t;
    ex_->Finish(ex_->keep_alive);
  }

  std::shared_ptr<Exchange> ex_;
  std::unique_ptr<Parser> p_;
  std::shared_ptr<Header> trailer_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
  Error err_;
  const int64_t length_;
  int64_t read_ = 0;  // body bytes handed out or moved
};

bool BodyMustCarryLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Error BuildHead(const Request& req, const Transport::Conn& c, const BodyPtr& body, int64_t length,
                bool disable_keep_alives, std::string* out) {
  const url::URL& u = req.url;
  std::string target;
  if (c.absolute_form) {
    url::URL abs = u;
    abs.user.reset();
    abs.fragment.clear();
    target = abs.String();
  } else {
    target = u.RequestURI();
  }
  if (target.empty()) target = "/";
  std::string host = !req.host.empty() ? req.host : u.HostPort();
  out->append(req.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out->append("Host: ").append(host).append("\r\n");
  if (!req.header.Has("Authorization")) {
    std::string auth = BasicAuth(u);
    if (!auth.empty()) out->append("Authorization: ").append(auth).append("\r\n");
  }
  if (c.absolute_form && c.proxy && !req.header.Has("Proxy-Authorization")) {
    std::string auth = BasicAuth(*c.proxy);
    if (!auth.empty()) out->append("Proxy-Authorization: ").append(auth).append("\r\n");
  }
  // The caller's fields as they are, less those the framing owns; no copy
  // of the header is made. A close the caller did not spell out replaces
  // its Connection field in place.
  auto framing = [](const std::string& k) {  // keys are canonical
    return k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer";
  };
  bool add_close = (req.close || disable_keep_alives) && !HeaderValuesHaveToken(req.header, "Connection", "close");
  if (!req.header.KeysValid()) {
    for (const auto& f : req.header.fields()) {
      if (!framing(f.key) && !ValidHeaderFieldName(f.key))
        return Errorf("net/http: invalid header field name {}", Quote(f.key));
    }
  }
  for (const auto& f : req.header.fields()) {
    if (framing(f.key)) continue;
    if (add_close && f.key == "Connection") {
      out->append("Connection: close\r\n");
      add_close = false;
      continue;
    }
    AppendHeaderField(out, f);
  }
  if (add_close) out->append("Connection: close\r\n");
  if (!body) {
    if (BodyMustCarryLength(req.method)) out->append("Content-Length: 0\r\n");
  } else if (length >= 0) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, length);
    out->append("Content-Length: ").append(num, end).append("\r\n");
  } else {
    out->append("Transfer-Encoding: chunked\r\n");
    if (req.trailer && !req.trailer->empty()) {
      out->append("Trailer: ").append(TrailerNames(*req.trailer)).append("\r\n");
    }
  }
  out->append("\r\n");
  return Error();
}

bool NothingReceived(const Error& err) {
  if (Is(err, ErrEOF())) return true;
  int e = net::ErrnoOf(err);
  return e == ECONNRESET || e == EPIPE;
}

}  // namespace

namespace {

std::shared_ptr<Exchange> NewExchange(const std::shared_ptr<Transport::Conn>& c, const Context& ctx,
                                      const TransportOptions& o) {
  auto ex = std::make_shared<Exchange>();
  ex->conn = c;
  ex->opts = PoolLimits::Of(o);
  ex->ctx = ctx;
  ex->unhook = detail::AfterFuncCall(ctx, c->stream, [](void* s) { static_cast<net::Stream*>(s)->Close().Ignore(); });
  return ex;
}

// A body of unknown length that may be empty is probed for one byte, so an
// empty one goes out as no body at all. Trailers need a chunked body.
Error FrameBody(const Request& req, BodyPtr* body, int64_t* length) {
  *length = *body ? req.content_length : 0;
  if (*body && *length == 0) {
    char first;
    auto n = (*body)->Read(&first, 1);
    if (!n) {
      (*body)->Close().Ignore();
      *body = nullptr;
      if (!Is(n.error(), ErrEOF())) return n.error();
    } else {
      *body = std::make_shared<PrefixBody>(first, *body);
      *length = -1;
    }
  }
  if (*body && *length >= 0 && req.trailer && !req.trailer->empty()) *length = -1;
  return Error();
}

struct SendFailure {
  Error err;
  bool retryable = false;  // nothing reached the server
};

// Writes the head (with a short in-memory body riding along) and starts
// the writer of a longer body on a task of its own.
std::optional<SendFailure> SendRequest(const std::shared_ptr<Exchange>& ex, const RequestPtr& req, BodyPtr body,
                                       int64_t length) {
  auto& c = ex->conn;
  std::string head;
  head.reserve(512);
  if (auto err = BuildHead(*req, *c, body, length, ex->opts.disable_keep_alives, &head)) {
    if (body) body->Close().Ignore();
    return SendFailure{err, false};
  }
  bool inline_body = false;
  if (auto data = UnreadStringBody(body);
      data && data->size() <= kInlineBody && length == static_cast<int64_t>(data->size())) {
    head += *data;
    body->Close().Ignore();
    inline_body = true;
  }
  if (auto w = c->stream->Write(head); !w) {
    if (body && !inline_body) body->Close().Ignore();
    return SendFailure{w.error(), true};
  }
  if (!body || inline_body) {
    ex->WriteDone(Error(), false);
    return std::nullopt;
  }
  auto trailer = req->trailer;
  auto started = TryGo(
      [ex, body, length, trailer] {
        bool failed = false;
        Error err = WriteBody(*ex->conn->stream, *body, length, trailer.get(), &failed);
        body->Close().Ignore();
        ex->WriteDone(err, failed);
      },
      "http-request-body");
  if (!started) {
    body->Close().Ignore();
    ex->WriteDone(started.error(), false);
    return SendFailure{started.error(), false};
  }
  return std::nullopt;
}

// Reads answer heads until a final one (informational answers but 101 are
// skipped). A failure is explained by the body's own, when it had one.
Error ReadFinalHead(const std::shared_ptr<Exchange>& ex, const Request& req, std::unique_ptr<Parser>* p, Head* h) {
  for (;;) {
    *p = Parser::ForResponse(req.method == "HEAD");
    *h = Head{};
    Error err = (*p)->ReadHead(ex->conn->br, h);
    if (err) {
      std::lock_guard<std::mutex> lk(ex->mu);
      if (ex->write_done && ex->write_err && !ex->write_failed) err = ex->write_err;
      return err;
    }
    if (h->status >= 100 && h->status < 200 && h->status != kStatusSwitchingProtocols) continue;
    return Error();
  }
}

ResponsePtr NewResponse(const RequestPtr& req, Head& h, bool disable_keep_alives) {
  auto resp = std::make_shared<Response>();
  resp->status = h.status;
  resp->status_text = h.reason.empty() ? StatusText(h.status) : h.reason;
  resp->proto_major = 1;
  resp->proto_minor = h.version == 10 ? 0 : 1;
  resp->proto = h.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  resp->header = std::move(h.header);
  resp->trailer = std::make_shared<Header>();
  resp->request = req;
  resp->close = !h.keep_alive || req->close || disable_keep_alives;
  return resp;
}

// A 101 answer: once the request is out, the connection is the caller's.
Attempt TakeUpgraded(const std::shared_ptr<Exchange>& ex, const ResponsePtr& resp) {
  auto& c = ex->conn;
  ex->WaitWrite();
  bool hook_ok = ex->unhook();
  {
    std::lock_guard<std::mutex> lk(ex->mu);
    ex->finished = true;
  }
  if (!hook_ok) {
    c->stream->Close().Ignore();
    return Attempt{ex->ctx.Err() ? ex->ctx.Err() : ErrCanceled(), false};
  }
  resp->upgraded = WithBufferedBytes(c->stream, c->br.TakeBuffered());
  resp->body = std::make_shared<StreamBody>(resp->upgraded);
  resp->content_length = -1;
  return Attempt{resp, false};
}

// The answer's content length as the caller sees it (-1: unknown).
int64_t AnswerLength(const Head& h, const Request& req, Response& resp) {
  if (h.chunked) {
    resp.header.Del("Transfer-Encoding");
    resp.header.Del("Content-Length");
    return -1;
  }
  if (req.method == "HEAD") {
    std::string cl = resp.header.Get("Content-Length");
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    return ec == std::errc() && ptr == cl.data() + cl.size() && !cl.empty() ? v : -1;
  }
  return h.content_length ? static_cast<int64_t>(*h.content_length) : (h.has_body ? -1 : 0);
}

}  // namespace

Attempt DoExchange(const std::shared_ptr<Transport::Conn>& c, const RequestPtr& req, BodyPtr body,
                   const TransportOptions& o) {
  const Context& ctx = req->ctx;
  auto ex = NewExchange(c, ctx, o);
  auto fail = [&](Error err, bool retryable) {
    ex->Finish(false);
    if (auto cerr = ctx.Err()) return Attempt{cerr, false};
    return Attempt{std::move(err), retryable && c->reused};
  };

  int64_t length = 0;
  if (auto err = FrameBody(*req, &body, &length)) return fail(err, false);
  if (auto f = SendRequest(ex, req, body, length)) return fail(f->err, f->retryable);

  std::unique_ptr<Parser> p;
  Head h;
  if (auto err = ReadFinalHead(ex, *req, &p, &h)) return fail(err, NothingReceived(err) && Idempotent(*req));

  auto resp = NewResponse(req, h, o.disable_keep_alives);
  ex->keep_alive = !resp->close;
  if (h.status == kStatusSwitchingProtocols) return TakeUpgraded(ex, resp);

  resp->content_length = AnswerLength(h, *req, *resp);
  if (!h.has_body) {
    resp->body = EmptyBody();
    ex->Finish(ex->keep_alive);
  } else {
    resp->body = std::make_shared<ClientBody>(ex, std::move(p), resp->trailer,
                                              h.chunked || req->method == "HEAD" ? -1 : resp->content_length);
  }
  return Attempt{resp, false};
}

}  // namespace base::http
