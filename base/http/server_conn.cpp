#include "base/http/server_conn.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/http/buffered_stream.h"
#include "base/http/parser.h"
#include "base/http/response_writer.h"
#include "base/http/socket_body.h"
#include "base/http/status.h"
#include "base/task.h"
#include "base/task_internal.h"

namespace base::http {

namespace {

// What is left of a body the handler did not read is drained up to this
// much so the connection can carry the next request; more closes it.
constexpr size_t kMaxPostHandlerRead = 256 * 1024;

// How long the connection waits, after the handler, for a body move that
// has not yet noted its end.
constexpr Duration kMoveSettle = std::chrono::seconds(1);

const Error& ErrBodyReadAfterClose() {
  static const Error& e = *new Error(Sentinel("http: invalid Read on closed Body"));
  return e;
}

// A request body read from the connection. The handler reads it; after the
// handler the connection drains what is left and invalidates it.
class ServerBody : public ReadCloser, public SocketBody {
 public:
  // fault is set when the body fails by the client's fault.
  ServerBody(Parser* p, BufReader* br, std::atomic<bool>* fault, std::function<void()> on_first,
             std::function<void()> on_eof)
      : p_(p), br_(br), fault_(fault), on_first_(std::move(on_first)), on_eof_(std::move(on_eof)) {}
  // A body of length bytes read from s through cr can also move itself.
  void SetSource(net::StreamPtr s, std::shared_ptr<ConnReader> cr, int64_t length) {
    s_ = std::move(s);
    cr_ = std::move(cr);
    length_ = length;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !p_ || moving_) return ErrBodyReadAfterClose();
    if (n == 0) return size_t{0};
    if (on_first_) {
      auto f = std::move(on_first_);
      on_first_ = nullptr;
      f();
    }
    return ReadLocked(buf, n, true);
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    return Error();
  }

  std::optional<Error> MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) override;

  size_t Held() override {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ || !p_ || moving_ || eof_ || err_ ? 0 : br_->Buffered();
  }

  // Reads and drops what is left, up to limit bytes; true when the body
  // ended within it. A move still under way is given a moment: its last
  // bytes may have reached the destination, and been answered, before the
  // mover took the lock again. One that does not end holds the
  // connection: false.
  bool Drain(size_t limit) {
    std::unique_lock<std::mutex> lk(mu_);
    if (moving_) {
      Chan<Unit> moved = moved_;
      lk.unlock();
      auto [ctx, cancel] = WithTimeout(Background(), kMoveSettle);
      Select(OnRecv(moved), OnDone(ctx));
      cancel();
      lk.lock();
    }
    if (!p_ || moving_) return false;
    char buf[16 * 1024];
    size_t total = 0;
    while (!eof_ && !err_ && total <= limit) {
      auto r = ReadLocked(buf, sizeof buf, false);
      if (r) total += *r;
    }
    return eof_;
  }

  bool AtEOF() {
    std::lock_guard<std::mutex> lk(mu_);
    return eof_;
  }

  void Invalidate() {
    std::lock_guard<std::mutex> lk(mu_);
    p_ = nullptr;
    br_ = nullptr;
  }

 private:
  Result<size_t> ReadLocked(char* buf, size_t n, bool notify) {
    if (eof_) return ErrEOF();
    if (err_) return err_;
    auto r = p_->ReadBody(*br_, buf, n);
    if (r) {
      read_ += static_cast<int64_t>(*r);
      if (p_->Done()) MarkEOF(notify);
      return r;
    }
    if (Is(r.error(), ErrEOF())) {
      MarkEOF(notify);
    } else {
      err_ = r.error();
      NoteFault(err_, false);
    }
    return r;
  }

  // A body whose framing is wrong or that ends early is the client's
  // error, not the handler's.
  void NoteFault(const Error& err, bool dst_failed) {
    if (!dst_failed && (IsKind(err, kMalformed) || Is(err, ErrUnexpectedEOF())))
      fault_->store(true, std::memory_order_release);
  }

  void MarkEOF(bool notify) {
    eof_ = true;
    if (notify && on_eof_) on_eof_();
    on_eof_ = nullptr;
  }

  std::mutex mu_;  // guards everything below; the handler and the connection both read
  Parser* p_;
  BufReader* br_;
  std::atomic<bool>* const fault_;
  std::function<void()> on_first_;
  std::function<void()> on_eof_;
  bool closed_ = false;
  bool eof_ = false;
  Error err_;
  net::StreamPtr s_;
  std::shared_ptr<ConnReader> cr_;
  int64_t length_ = -1;  // -1: chunked or unknown
  int64_t read_ = 0;     // body bytes handed out so far
  bool moving_ = false;  // MoveTo runs without the lock
  Chan<Unit> moved_;     // closed when that move has ended
};

std::optional<Error> ServerBody::MoveTo(net::Stream& dst, int64_t n, bool* dst_failed) {
  *dst_failed = false;
  std::string head;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !p_ || moving_ || eof_ || err_ || !s_ || length_ < 0 || length_ - read_ != n) return std::nullopt;
    // A held background read or bytes the watcher took: not the socket's next.
    if (!cr_->Empty()) return std::nullopt;
    std::string_view held = br_->Peek();
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(held.size())));
    if (n - static_cast<int64_t>(k) < kSocketMoveMin) return std::nullopt;
    if (on_first_) {
      auto f = std::move(on_first_);
      on_first_ = nullptr;
      f();
    }
    head.assign(held.data(), k);
    br_->Consume(k);
    read_ += static_cast<int64_t>(k);
    // Unlocked from here: the connection may close meanwhile, which ends
    // the move, rather than wait for a destination that does not read.
    moving_ = true;
    moved_ = MakeChan<Unit>();
  }
  Error err;
  int64_t left = n - static_cast<int64_t>(head.size());
  int64_t moved = 0;
  if (!head.empty()) {
    if (auto w = dst.Write(head); !w) {
      err = w.error();
      *dst_failed = true;
    }
  }
  if (!err) err = MoveStreamBytes(*s_, dst, left, dst_failed, &moved);
  std::lock_guard<std::mutex> lk(mu_);
  moving_ = false;
  moved_.Close().Ignore();
  read_ += moved;
  if (err) NoteFault(err, *dst_failed);
  if (!p_) return err ? err : Error();
  if (err) {
    err_ = err;
    return err;
  }
  MarkEOF(true);
  return Error();
}

void WriteSimpleError(net::Stream& s, int code, const std::string& text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", code,
      StatusText(code), code, text);
  s.Write(msg).error().Ignore();
}

}  // namespace

// A connection whose next request came within this long of its answer keeps
// its task that long after the next answer before it parks: back-to-back
// requests then cost no wake through the watcher and no hand-off to a new
// task. A connection that made one request parks at once.
constexpr Duration kHotWait = std::chrono::milliseconds(2);

ServerConn::ServerConn(std::shared_ptr<Server::State> srv, net::StreamPtr s)
    : srv_(std::move(srv)),
      s_(std::move(s)),
      cr_(std::make_shared<ConnReader>(s_)),
      br_(cr_.get()),
      idle_since_(std::chrono::steady_clock::now().time_since_epoch().count()),
      head_since_(idle_since_.load()) {}

Error ServerConn::Start() {
  // Nothing sent yet: the connection waits for its first bytes on the
  // watcher, as a kept one waits for its next request, and holds no task.
  if (watchable_ && !s_->WaitReadable(Duration{0}) && Park()) return Error();
  fresh_ = false;
  auto self = shared_from_this();
  return base::detail::Post([self] { self->Serve(); }, "http-conn", /*limited=*/true);
}

void ServerConn::Serve() {
  for (;;) {
    Next n = ServeOne();
    if (n == Next::kEnd) break;
    // What is held is the next head's; reading more waits on the watcher.
    head_reads_ = 0;
    // Parked: the watcher's wake serves the next request on a new task, and
    // this one must not touch the connection any more.
    if ((n == Next::kIdle || n == Next::kHead) && Park(n == Next::kHead)) return;
  }
  End();
}

void ServerConn::End() {
  if (!hijacked_) {
    s_->Close().Ignore();
    cr_->WaitIdle();
  }
  if (end_ctx_) end_ctx_();
  Forget();
}

bool ServerConn::Park(bool head) {
  if (!watchable_) return false;
  answered_ = std::chrono::steady_clock::now();
  // While other connections wait for a serving thread, this one lets its
  // thread go at once.
  if (hot_ && !head && !base::detail::PostWaiting()) {
    // Nothing is held by the connection's reader (the answer left it
    // empty), so the next request is read straight into the buffer with the
    // wait bounded: one system call, not a poll and then a read.
    auto got = br_.FillWith([this](char* p, size_t n) { return s_->ReadWithin(p, n, kHotWait); });
    // Bytes, the end or an error: the next ServeOne takes them (a read
    // meets the same end at once).
    if (!got) head_reads_ = 1;
    if (!got || *got > 0) return false;
  }
  br_.Release();
  // An idle connection holds no buffers (the next answer makes them again),
  // nor a parser unless it holds a head that is partly in.
  bufs_ = AnswerBuffers{};
  if (!head) parser_.reset();
  {
    std::lock_guard<std::mutex> lk(srv_->mu);
    if (srv_->closing) return false;  // the next ServeOne ends it
    parked_ = true;
    srv_->ScheduleSweepLocked();
  }
  std::weak_ptr<ServerConn> w = weak_from_this();
  if (s_->WatchReadable([w] {
        if (auto c = w.lock()) Wake(c);
      }))
    return true;
  // A stream the watcher cannot see waits in a read on this task from now
  // on, unless a close took the connection meanwhile.
  watchable_ = false;
  return !parked_.exchange(false);
}

void ServerConn::Wake(const std::shared_ptr<ServerConn>& c) {
  if (!c->parked_.exchange(false)) return;  // a close or the sweep took it
  c->hot_ = std::chrono::steady_clock::now() - c->answered_ < kHotWait;
  c->head_reads_ = 1;  // bytes came, or the end: one read takes them
  // A connection's first request is new work; its next ones are not.
  bool limited = std::exchange(c->fresh_, false);
  if (Error err = base::detail::Post([c] { c->Serve(); }, "http-conn", limited)) {
    // As at accept: work that cannot start costs this connection.
    std::fprintf(stderr, "http: serve %s: %s\n", c->s_->RemoteAddress().c_str(), err.Message().c_str());
    c->End();
  }
}

void ServerConn::OnStream(void* self) {
  auto* c = static_cast<ServerConn*>(self);
  c->cr_->WatchPeerClose({c->req_ctx_->impl(), detail::CancelContextImpl});
}

void ServerConn::Forget() {
  std::lock_guard<std::mutex> lk(srv_->mu);
  srv_->conns.erase(this);
  srv_->cv.notify_all();
}

bool ServerConn::CloseIf(bool all) {
  if (hijacked_) return false;
  if (parked_.exchange(false)) {
    s_->UnwatchHangup();
    return true;
  }
  if (all || idle_) s_->Close().Ignore();
  return false;
}

bool ServerConn::CloseIfIdleSince(MonoTime cutoff) {
  if (!idle_ || hijacked_ || idle_since_.load() >= cutoff.time_since_epoch().count()) return false;
  return CloseIf(false);
}

bool ServerConn::CloseIfHeadSince(MonoTime cutoff) {
  MonoTime::rep since = head_since_.load(std::memory_order_relaxed);
  if (since == 0 || hijacked_ || since >= cutoff.time_since_epoch().count()) return false;
  return CloseIf(true);
}

// Answers a head that could not be read; nothing for a client that went.
void ServerConn::AnswerBadHead(const Error& err, const Head& head) {
  if (Is(err, ErrBufferFull())) {
    // The request line not even parsed: it is what is too long.
    if (head.method.empty()) WriteSimpleError(*s_, kStatusRequestURITooLong, StatusText(414));
    else WriteSimpleError(*s_, kStatusRequestHeaderFieldsTooLarge, StatusText(431));
  } else if (IsKind(err, kMalformed) || Is(err, ErrUnexpectedEOF())) {
    // A head cut short may come from a client that shut its sending half
    // too early: it still reads the answer.
    WriteSimpleError(*s_, kStatusBadRequest, StatusText(400));
  }
}

// The request of a parsed head, or the text of a 400 answer.
Result<RequestPtr> ServerConn::RequestFromHead(Head& head) {
  auto req = std::make_shared<Request>();
  if (ParseRequestTargetIntoEmpty(head.target, &req->url)) return New("Bad Request: invalid request target");
  req->method = std::move(head.method);
  req->request_uri = std::move(head.target);
  req->proto_major = 1;
  req->proto_minor = head.version == 10 ? 0 : 1;
  if (head.version == 10) req->proto = "HTTP/1.0";  // else the default
  req->header = std::move(head.header);
  if (const auto* hosts = req->header.ValuesOf("Host")) {
    if (hosts->size() > 1) return New("Bad Request: too many Host headers");
    req->host = !req->url.host.empty() ? req->url.HostPort() : hosts->front();
    req->header.Del("Host");
  } else {
    if (req->proto_minor == 1 && req->method != "CONNECT") return New("Bad Request: missing required Host header");
    if (!req->url.host.empty()) req->host = req->url.HostPort();
  }
  if (head.chunked) req->content_length = -1;
  else req->content_length = head.content_length ? static_cast<int64_t>(*head.content_length) : 0;
  req->close = !head.keep_alive;
  req->remote_addr = s_->RemoteAddress();
  // The last request's trailer, when nobody holds it any more: one
  // allocation less for every request. The fence orders what its last
  // holder did with it before its release.
  if (trailer_ && trailer_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    trailer_->clear();
  } else {
    trailer_ = std::make_shared<Header>();
  }
  req->trailer = trailer_;
  return req;
}

// Runs the handler; false when it failed (threw), which ends the connection.
bool ServerConn::Refuse(ResponseWriterImpl& w) {
  w.SetClose();
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(kStatusForbidden);
  (void)w.Write("Forbidden: " + refused_.Message() + "\n");
  return true;
}

bool ServerConn::RunHandler(ResponseWriter& w, Request& req) {
  try {
    srv_->handler->ServeHTTP(w, req);
    return true;
  } catch (const AbortHandler&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", req.remote_addr.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s: unknown exception\n", req.remote_addr.c_str());
  }
  return false;
}

ServerConn::Next ServerConn::ServeOne() {
  if (!end_ctx_) {
    const std::function<Error(const net::Stream&)>* check = nullptr;
    {
      std::lock_guard<std::mutex> lk(srv_->mu);
      if (srv_->closing) return Next::kEnd;
      auto [c, f] = WithCancel(srv_->ctx);
      ctx_ = c;
      end_ctx_ = f;
      if (srv_->conn_check) check = &srv_->conn_check;
    }
    if (check) refused_ = (*check)(*s_);
  }
  // Idle first, then the check: Shutdown sets closing first, then closes
  // idle connections, so one of the two sees the other.
  idle_ = true;
  if (srv_->closing) return Next::kEnd;
  const Context& base = ctx_;
  if (!head_started_) {
    if (parser_) parser_->Reset(false);
    else parser_ = Parser::ForRequest();
    head_ = Head{};
    head_started_ = true;
  }
  // On the watcher's wake the head takes what came; the rest of a head
  // that is partly in is waited for parked, not in a read on this task.
  if (watchable_) cr_->LimitReads(head_reads_);
  Error err = parser_->ReadHead(br_, &head_);
  if (watchable_) cr_->LimitReads(-1);
  if (err && Is(err, ErrWouldWait())) {
    if (head_since_.load(std::memory_order_relaxed) == 0)
      head_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return Next::kHead;
  }
  head_started_ = false;
  if (head_since_.load(std::memory_order_relaxed) != 0) head_since_.store(0, std::memory_order_relaxed);
  Head& head = head_;
  idle_ = false;
  if (err) {
    AnswerBadHead(err, head);
    return Next::kEnd;
  }
  auto made = RequestFromHead(head);
  if (!made) {
    WriteSimpleError(*s_, kStatusBadRequest, made.error().Message());
    return Next::kEnd;
  }
  RequestPtr req = *made;
  // Ended below with CancelContext: no cancel function to make, copy into
  // the hang-up watch and drop for every request. Kept apart from req->ctx,
  // which the handler may replace.
  const Context ctx = detail::NewCancelContext(base);
  req->ctx = ctx;

  ResponseWriterImpl w(s_.get(), &bufs_, *req, head.keep_alive, [this]() -> Result<net::StreamPtr> {
    cr_->Disarm();
    hijacked_ = true;
    net::StreamPtr hs = std::make_shared<BufferedStream>(s_, br_.TakeBuffered(), cr_);
    return hs;
  });

  req_ctx_ = &ctx;
  w.SetOnStream(&ServerConn::OnStream, this);

  // The body, read by the handler; once it has been read to its end (or
  // when there is none) the connection is watched for the client going away.
  bool expect_continue = head.has_body && req->proto_minor == 1 &&
                         HeaderValuesHaveToken(req->header, "Expect", "100-continue");
  std::shared_ptr<ServerBody> body;
  bool body_touched = false;
  if (head.has_body) {
    body_fault_.store(false, std::memory_order_relaxed);
    w.SetBodyFault(&body_fault_);
    auto trailer = req->trailer;
    Parser* p = parser_.get();
    auto cr = cr_;
    std::function<void()> on_first;
    if (expect_continue) {
      on_first = [&w, &body_touched] {
        body_touched = true;
        w.WriteContinue();
      };
    }
    body = std::make_shared<ServerBody>(p, &br_, &body_fault_, std::move(on_first), [trailer, p, cr, ctx] {
      if (const Header& t = p->trailer(); !t.empty()) *trailer = t;
      cr->StartBackgroundRead({ctx.impl(), detail::CancelContextImpl});
    });
    if (!head.chunked && head.content_length) body->SetSource(s_, cr_, req->content_length);
    req->body = body;
  } else {
    req->body = EmptyBody();
    cr_->StartBackgroundRead({ctx.impl(), detail::CancelContextImpl});
  }

  bool handled = refused_ ? Refuse(w) : RunHandler(w, *req);
  // The hang-up watch stays armed with its hook, which may still cancel ctx
  // (harmless: it ends below anyway); EndRequest or the next request's
  // watch drops it.
  if (w.hijacked() || !handled) {
    if (body) body->Invalidate();
    detail::CancelContext(ctx);
    return Next::kEnd;
  }
  // A client that waits for "100 Continue" may or may not send its body
  // now; the connection cannot be trusted for another request.
  if (expect_continue && !body_touched) w.SetClose();
  bool keep = w.Finish();
  if (keep && body && !body->Drain(kMaxPostHandlerRead)) keep = false;
  if (body) body->Invalidate();
  detail::CancelContext(ctx);
  bool nothing_held = cr_->EndRequest();
  if (!keep || req->close) return Next::kEnd;
  idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  idle_ = true;
  return br_.Buffered() > 0 || !nothing_held ? Next::kAgain : Next::kIdle;
}

}  // namespace base::http
