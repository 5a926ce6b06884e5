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
#include "base/url/escape.h"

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
  // The answer's trailer, which the answer holds through this exchange:
  // no allocation of its own.
  Header trailer;
  std::atomic<bool> finished{false};
  // A task of its own writes the request's body. Set before it starts;
  // without one the request is out before anything else looks at the
  // fields below, which then need no lock.
  bool writer = false;

  std::mutex mu;  // guards everything below while a writer runs
  std::condition_variable cv;
  bool write_done = false;
  Error write_err;
  bool write_failed = false;  // the connection refused the bytes
  bool put_after_write = false;  // the answer is done; reuse once the request is

  void WriteDone(Error err, bool failed_on_conn) {
    std::unique_lock<std::mutex> lk(mu, std::defer_lock);
    if (writer) lk.lock();
    write_done = true;
    write_err = err;
    write_failed = failed_on_conn;
    const bool put = writer && put_after_write && !err;
    put_after_write = false;
    if (writer) {
      lk.unlock();
      cv.notify_all();
    }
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
    if (!writer) return;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return write_done; });
  }

  // The write's failure, when it failed on the body's side.
  Error BodyWriteError() {
    std::unique_lock<std::mutex> lk(mu, std::defer_lock);
    if (writer) lk.lock();
    return write_done && write_err && !write_failed ? write_err : Error();
  }

  // Ends the exchange: the connection goes back to the pool when it may,
  // else it is closed. Any task may call it, once or more.
  void Finish(bool reusable) {
    if (finished.exchange(true, std::memory_order_acq_rel)) return;
    bool hook_ok = unhook();
    bool ok;
    if (!writer) {
      ok = reusable && hook_ok && write_done && !write_err && !opts.disable_keep_alives;
    } else {
      std::lock_guard<std::mutex> lk(mu);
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

// length: the answer's Content-Length, -1 for another framing. Reads
// through the connection's parser, which is the next answer's only once
// this body is done with.
class ClientBody : public ReadCloser, public SocketBody {
 public:
  ClientBody(std::shared_ptr<Exchange> ex, int64_t length)
      : ex_(std::move(ex)), c_(*ex_->conn), p_(*c_.parser), length_(length) {}
  ~ClientBody() override { ex_->Finish(false); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ErrReadOnClosedBody();
    if (err_) return err_;
    if (done_) return ErrEOF();
    if (n == 0) return size_t{0};
    auto r = p_.ReadBody(c_.br, buf, n);
    if (r) {
      read_ += static_cast<int64_t>(*r);
      if (p_.Done()) End();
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

  size_t Held() override { return closed_ || err_ || done_ ? 0 : c_.br.Buffered(); }
  bool EndHeld() override { return !closed_ && !err_ && (done_ || p_.EndHeld(c_.br)); }

  std::optional<Error> MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) override {
    *dst_failed = false;
    auto& c = c_;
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
    // Most answers have none: nothing to copy then. Copied before the
    // connection can go to the next exchange, whose answer resets p_.
    if (const Header& t = p_.trailer(); !t.empty() || !ex_->trailer.empty()) ex_->trailer = t;
    ex_->Finish(ex_->keep_alive);
  }

  std::shared_ptr<Exchange> ex_;
  Transport::Conn& c_;  // held by ex_
  Parser& p_;           // the connection's

  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
  Error err_;
  const int64_t length_;
  int64_t read_ = 0;  // body bytes handed out or moved
};

bool BodyMustCarryLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool IsHead(const Request& r) { return std::string_view(r.method) == "HEAD"; }

// u.RequestURI() ("/" when empty), written straight into out when the
// path needs no escaping (the usual request).
void AppendRequestURI(std::string* out, const url::URL& u) {
  if (u.opaque.empty() && u.raw_path.empty() && !u.path.empty() && url::KeepsAll(u.path, url::Encoding::kPath)) {
    out->append(u.path);
    if (u.force_query || !u.raw_query.empty()) out->append("?").append(u.raw_query);
    return;
  }
  std::string target = u.RequestURI();
  out->append(target.empty() ? std::string_view("/") : std::string_view(target));
}

Error BuildHead(const Request& req, const Transport::Conn& c, const BodyPtr& body, int64_t length,
                bool disable_keep_alives, std::string* out) {
  const url::URL& u = req.url;
  out->append(req.method).append(" ");
  if (c.absolute_form) {
    url::URL abs = u;
    abs.user.reset();
    abs.fragment.clear();
    std::string target = abs.String();
    out->append(target.empty() ? std::string_view("/") : std::string_view(target));
  } else {
    AppendRequestURI(out, u);
  }
  out->append(" HTTP/1.1\r\nHost: ");
  if (!req.host.empty()) out->append(req.host);
  else out->append(u.HostPort());
  out->append("\r\n");
  // BasicAuth(u) is empty without a user.
  if (u.user && !req.header.Has("Authorization")) {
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
  auto framing = [](std::string_view k) {  // keys are canonical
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
    if (add_close && std::string_view(f.key) == "Connection") {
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

// The connection's head buffer keeps at most this much room between
// exchanges; a head with a larger inline body leaves it freed.
constexpr size_t kKeptHead = 4096;

// Writes the head (with a short in-memory body riding along) and starts
// the writer of a longer body on a task of its own. The head is built in
// the connection's buffer, whose room stays for the next request.
std::optional<SendFailure> SendRequest(const std::shared_ptr<Exchange>& ex, const RequestPtr& req, BodyPtr body,
                                       int64_t length) {
  auto& c = ex->conn;
  std::string& head = c->head;
  head.clear();
  if (head.capacity() < 512) head.reserve(512);
  struct Trim {
    std::string& s;
    ~Trim() {
      if (s.capacity() > kKeptHead) std::string().swap(s);
    }
  } trim{head};
  if (auto err = BuildHead(*req, *c, body, length, ex->opts.disable_keep_alives, &head)) {
    if (body) body->Close().Ignore();
    return SendFailure{err, false};
  }
  bool inline_body = false;
  if (body) {
    if (auto data = UnreadStringBody(body);
        data && data->size() <= kInlineBody && length == static_cast<int64_t>(data->size())) {
      head += *data;
      body->Close().Ignore();
      inline_body = true;
    }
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
  ex->writer = true;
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
// skipped) with the connection's parser, made at its first answer. A
// failure is explained by the body's own, when it had one.
Error ReadFinalHead(Exchange& ex, bool head_req, Head* h) {
  auto& c = *ex.conn;
  for (;;) {
    if (c.parser) c.parser->Reset(head_req);
    else c.parser = Parser::ForResponse(head_req);
    Error err = c.parser->ReadHead(c.br, h);
    if (err) {
      if (Error werr = ex.BodyWriteError()) err = werr;
      return err;
    }
    if (h->status >= 100 && h->status < 200 && h->status != kStatusSwitchingProtocols) {
      *h = Head{};
      continue;
    }
    return Error();
  }
}

// The answer of h, whose reason and fields it takes.
ResponsePtr NewResponse(const RequestPtr& req, Head& h, bool disable_keep_alives) {
  auto resp = std::make_shared<Response>();
  resp->status = h.status;
  if (h.reason.empty()) resp->status_text = StatusText(h.status);
  else resp->status_text = std::move(h.reason);
  resp->proto_major = 1;
  if (h.version == 10) {
    resp->proto_minor = 0;
    resp->proto = "HTTP/1.0";
  } else {
    resp->proto_minor = 1;  // proto is "HTTP/1.1" as made
  }
  resp->header = std::move(h.header);
  resp->request = req;
  resp->close = !h.keep_alive || req->close || disable_keep_alives;
  return resp;
}

// A 101 answer: once the request is out, the connection is the caller's.
Attempt TakeUpgraded(const std::shared_ptr<Exchange>& ex, const ResponsePtr& resp) {
  auto& c = ex->conn;
  ex->WaitWrite();
  bool hook_ok = ex->unhook();
  ex->finished.store(true);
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
int64_t AnswerLength(const Head& h, bool head_req, Response& resp) {
  if (h.chunked) {
    resp.header.Del("Transfer-Encoding");
    resp.header.Del("Content-Length");
    return -1;
  }
  if (head_req) {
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
  if (auto f = SendRequest(ex, req, std::move(body), length)) return fail(f->err, f->retryable);

  const bool head_req = IsHead(*req);
  Head h;
  if (auto err = ReadFinalHead(*ex, head_req, &h)) return fail(err, NothingReceived(err) && Idempotent(*req));

  auto resp = NewResponse(req, h, o.disable_keep_alives);
  resp->trailer = std::shared_ptr<Header>(ex, &ex->trailer);
  ex->keep_alive = !resp->close;
  if (h.status == kStatusSwitchingProtocols) return TakeUpgraded(ex, resp);

  resp->content_length = AnswerLength(h, head_req, *resp);
  if (!h.has_body) {
    resp->body = EmptyBody();
    ex->Finish(ex->keep_alive);
  } else {
    int64_t length = h.chunked || head_req ? -1 : resp->content_length;
    resp->body = std::make_shared<ClientBody>(std::move(ex), length);
  }
  return Attempt{std::move(resp), false};
}

}  // namespace base::http
