#include "agent/pkg/velkor/apiproxy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pkg/velkor/middleware.h"
#include "agent/pkg/velkor/scratch.h"
#include "base/http/socket_body.h"
#include "base/json/output.h"
#include "base/http/status.h"
#include "base/http/transport.h"
#include "base/net/addr.h"
#include "base/net/neterror.h"
#include "base/strings.h"
#include "base/task.h"

namespace agent::velkor {

namespace {

using base::http::Header;
using base::http::Request;
using base::http::ResponseWriter;

// Idle engine connections kept for reuse.
constexpr int kIdleEngineConns = 32;
// The first read buffer of an engine connection.
constexpr size_t kEngineReadBuffer = 32 * 1024;

// Headers that belong to one hop and are never passed on.
constexpr std::string_view kHopHeaders[] = {"Connection",         "Proxy-Connection",    "Keep-Alive",
                                            "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                            "Trailer",            "Transfer-Encoding",   "Upgrade"};

// The lengths of the hop header names, one bit each: most fields are
// passed by their length alone.
constexpr uint32_t HopHeaderLengths() {
  uint32_t bits = 0;
  for (std::string_view k : kHopHeaders) bits |= uint32_t{1} << k.size();
  return bits;
}
static_assert(std::size(kHopHeaders) > 0 && [] {
  for (std::string_view k : kHopHeaders)
    if (k.size() >= 32) return false;
  return true;
}());

// Keys are kept canonical, as the list spells them.
bool HasHopHeader(const Header& h) {
  constexpr uint32_t kLengths = HopHeaderLengths();
  for (const auto& f : h.fields()) {
    const size_t n = f.key.size();
    if (n >= 32 || !(kLengths >> n & 1)) continue;
    for (std::string_view k : kHopHeaders)
      if (n == k.size() && f.key == k) return true;
  }
  return false;
}

void RemoveHopHeaders(Header& h) {
  // Most calls carry none: a look over the fields, no lookup per name.
  if (!HasHopHeader(h)) return;
  for (const auto& v : h.Values("Connection")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string_view name = base::TrimSpace(std::string_view(v).substr(start, comma - start));
      if (!name.empty()) h.Del(name);
      start = comma + 1;
    }
  }
  for (std::string_view k : kHopHeaders) h.Del(k);
}

// The protocol a call asks to switch to, or "" when it asks for none.
std::string UpgradeType(const Header& h) {
  if (!base::http::HeaderValuesHaveToken(h, "Connection", "Upgrade")) return "";
  return h.Get("Upgrade");
}

bool Printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

// The engine connections a proxy dialed, closed a second after its
// lifetime ends whether the pool, a call or nobody holds them. The proxy
// hands the transport the connections themselves, unwrapped, so a body can
// move between two sockets in the kernel.
struct EngineConns {
  std::mutex mu;  // guards conns and ended
  std::vector<std::weak_ptr<base::net::Stream>> conns;
  bool ended = false;

  static void CloseLater(std::vector<std::weak_ptr<base::net::Stream>> conns) {
    auto close = [conns] {
      for (const auto& w : conns)
        if (auto c = w.lock()) c->Close().Ignore();
    };
    auto later = base::TryGo(
        [close] {
          base::Sleep(base::Background(), kLifetimeGrace).Ignore();
          close();
        },
        "velkor-proxy-close");
    // Without a task to wait on, the connections close at once rather than
    // outlive the proxy.
    if (!later) close();
  }

  void End() {
    std::vector<std::weak_ptr<base::net::Stream>> all;
    {
      std::lock_guard lk(mu);
      ended = true;
      all.swap(conns);
    }
    CloseLater(std::move(all));
  }

  void Add(const base::net::StreamPtr& c) {
    {
      std::lock_guard lk(mu);
      if (!ended) {
        // Dials are rare next to calls: the forgotten ones go here.
        std::erase_if(conns, [](const auto& w) { return w.expired(); });
        conns.push_back(c);
        return;
      }
    }
    CloseLater({c});
  }
};

// A failed dial of the engine: its error is answered as it came, whatever
// it wraps.
const base::Kind kDialFailed{"engine dial"};

// What the engine's request has for scheme and host.
const std::string kEngineScheme = "http";
const std::string kEngineHost = "localhost";

// The caller's request made the engine's for the exchange, in place: the
// few fields in which the engine's differs are set on it and put back, as
// they came, once the exchange has sent it (the transport reads a request
// only before its round trip returns). The request handed to the transport
// points at the caller's without owning it: no copy of the request, its
// strings or its header is made.
class EngineRequest {
 public:
  explicit EngineRequest(Request& r) : r_(&r), req_(base::http::RequestPtr(), &r) {}
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;
  ~EngineRequest() { GiveBack(); }

  const base::http::RequestPtr& req() const { return req_; }

  // The engine's scheme and host on the URL, no close asked, no empty body.
  void Set() {
    Request& r = *r_;
    url_set_ = true;
    // A server's request has neither: nothing to keep then.
    if (!r.url.scheme.empty()) scheme_ = std::move(r.url.scheme);
    if (!r.url.host.empty()) host_ = std::move(r.url.host);
    r.url.scheme = kEngineScheme;
    r.url.host = kEngineHost;
    close_ = r.close;
    r.close = false;
    if (r.body && r.content_length == 0) empty_body_ = std::move(r.body);
  }
  // The engine gets header in place of the caller's.
  void SwapHeader(Header header) {
    header_ = std::move(header);
    std::swap(r_->header, header_);
    header_swapped_ = true;
  }
  // The caller's header goes as it is, plus X-Forwarded-For.
  void AddForwarded(std::string forwarded) {
    r_->header.Set("X-Forwarded-For", std::move(forwarded));
    added_forwarded_ = true;
  }

  void GiveBack() {
    if (!r_) return;
    Request& r = *r_;
    r_ = nullptr;
    if (header_swapped_) std::swap(r.header, header_);
    if (added_forwarded_) r.header.Del("X-Forwarded-For");
    if (!url_set_) return;
    r.url.scheme.clear();
    r.url.host.clear();
    if (!scheme_.empty()) r.url.scheme = std::move(scheme_);
    if (!host_.empty()) r.url.host = std::move(host_);
    r.close = close_;
    if (empty_body_) r.body = std::move(empty_body_);
  }

 private:
  Request* r_;
  base::http::RequestPtr req_;
  // What the caller's request had where the engine's differs.
  std::string scheme_;
  std::string host_;
  bool url_set_ = false;
  bool close_ = false;
  base::http::BodyPtr empty_body_;
  Header header_;
  bool header_swapped_ = false;
  bool added_forwarded_ = false;
};

class APIProxy final : public RoundTripHandler {
 public:
  APIProxy(base::Context lifetime, std::shared_ptr<tunnel::VelkorDialer> dialer, std::string leaseID,
           logs::Slog logger)
      : lifetime_(std::move(lifetime)), dialer_(std::move(dialer)), leaseID_(std::move(leaseID)),
        logger_(std::move(logger)), conns_(std::make_shared<EngineConns>()) {
    // Stays registered with the lifetime: connections outlive the proxy.
    base::AfterFunc(lifetime_, [c = conns_] { c->End(); });
    base::http::TransportOptions o;
    o.max_idle_conns = 0;
    // Enough for the callers' bursts: with fewer, concurrent calls close
    // their connections on return and the next calls dial again.
    o.max_idle_conns_per_host = kIdleEngineConns;
    o.idle_conn_timeout = base::Duration(0);
    // An engine answer's head and its first piece (a listing's first
    // chunk, tens of KiB) come in one read and leave in one write.
    o.read_buffer_size = kEngineReadBuffer;
    o.dial = [d = dialer_, conns = conns_](const base::Context& ctx, const std::string&,
                                            const std::string&) -> base::Result<base::net::StreamPtr> {
      auto conn = d->DialVelkor(ctx);
      if (!conn) return base::WrapKind(conn.error(), kDialFailed, "");
      conns->Add(*conn);
      return conn;
    };
    transport_ = std::make_shared<base::http::Transport>(std::move(o));
  }

  // For the middlewares in front: the engine's answer as it came, marked
  // with the lease id, its body read by whoever reads the answer. A
  // protocol switch takes the client connection over, so it is served.
  std::optional<base::Result<base::http::ResponsePtr>> Answer(const base::http::RequestPtr& req) override {
    if (!UpgradeType(req->header).empty()) return std::nullopt;
    EngineRequest out(*req);
    if (auto err = Outgoing(*req, out)) return FailAnswer(*req, err);
    auto resp = transport_->RoundTrip(out.req());
    out.GiveBack();
    if (!resp) return FailAnswer(*req, resp.error());
    auto& res = **resp;
    // The transport's request pointed at req without owning it.
    res.request = req;
    if (res.status == base::http::kStatusSwitchingProtocols) {
      if (res.upgraded) res.upgraded->Close().Ignore();
      res.body->Close().Ignore();
      return FailAnswer(*req, base::New("backend switched protocols unasked"));
    }
    MarkLease(res.header);
    logger_.Trace("Velkor request", "method", req->method, "path", req->url.path, "status", res.status, "query",
                  req->url.raw_query);
    // Trailers do not pass through the middlewares: none is announced.
    RemoveHopHeaders(res.header);
    return *resp;
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    EngineRequest out(r);
    if (auto err = Outgoing(r, out)) return Fail(w, r, err);
    auto resp = transport_->RoundTrip(out.req());
    out.GiveBack();
    if (!resp) return Fail(w, r, resp.error());
    auto& res = **resp;
    // It pointed at r without owning it.
    res.request.reset();
    MarkLease(res.header);
    logger_.Trace("Velkor request", "method", r.method, "path", r.url.path, "status", res.status, "query",
                  r.url.raw_query);
    if (res.status == base::http::kStatusSwitchingProtocols) return SwitchProtocols(w, r, res);

    // Trailers the engine announces go out after the body. Trailer is a
    // hop field: an answer with none announces nothing.
    std::vector<std::string> announced;
    if (HasHopHeader(res.header)) {
      if (const auto* t = res.header.ValuesOf("Trailer")) announced = *t;
      RemoveHopHeaders(res.header);
    }
    // The answer's header is not read again: its fields move.
    SetFields(w.Header(), std::move(res.header));
    const bool trailers = !announced.empty();
    if (trailers) w.Header().SetValues("Trailer", std::move(announced));
    w.WriteHeader(res.status);
    // A stream of unknown length (events, logs) shows its head at once;
    // clients wait for it before the first piece comes. One whose first
    // piece is here already shows it with that piece.
    if (res.content_length < 0 && !FirstPieceHere(res) && w.Flush()) {
      res.body->Close().Ignore();
      throw base::http::AbortHandler{};
    }
    CopyFlushing(w, res, trailers);
    if (res.trailer && !res.trailer->empty()) SetFields(w.Trailer(), *res.trailer);
  }

 private:
  // r made the engine's request for the exchange, through out.
  base::Error Outgoing(Request& r, EngineRequest& out) const {
    // Without hop fields the call asks for no switch.
    const bool hop = HasHopHeader(r.header);
    std::string upgrade = hop ? UpgradeType(r.header) : std::string();
    if (!upgrade.empty() && !Printable(upgrade)) {
      return base::New("client tried to switch to invalid protocol " + std::string(base::Quote(upgrade)));
    }
    // A client on a unix socket has no host:port (and no colon in its
    // address): no failed split per call.
    std::optional<std::string> forwarded;
    if (r.remote_addr.find(':') != std::string::npos) {
      if (auto hp = base::net::SplitHostPort(r.remote_addr)) forwarded = hp->host;
    }
    const auto* prior = r.header.ValuesOf("X-Forwarded-For");
    if (!hop && (!forwarded || !prior)) {
      // Nothing to drop and at most a field to add: the caller's header goes.
      if (forwarded) out.AddForwarded(std::move(*forwarded));
      out.Set();
      return base::Error();
    }
    Header h = r.header;
    RemoveHopHeaders(h);
    if (base::http::HeaderValuesHaveToken(r.header, "Te", "trailers")) h.Set("Te", "trailers");
    if (!upgrade.empty()) {
      h.Set("Connection", "Upgrade");
      h.Set("Upgrade", upgrade);
    }
    if (forwarded) {
      std::string all;
      if (prior) {
        for (const auto& v : *prior) {
          if (!all.empty()) all += ", ";
          all += v;
        }
      }
      if (!all.empty()) all += ", ";
      all += *forwarded;
      h.Set("X-Forwarded-For", std::move(all));
    }
    out.SwapHeader(std::move(h));
    out.Set();
    return base::Error();
  }

  // The lease id on an answer, replacing any the engine's had.
  void MarkLease(Header& h) const {
    static const std::string field = base::http::CanonicalHeaderKey(kLeaseIDHeader);
    h.SetCanonical(field, leaseID_);
  }

  // r has its own header back, which asked for the protocol the engine's did.
  void SwitchProtocols(ResponseWriter& w, const Request& r, base::http::Response& res) {
    auto upstream = res.upgraded;
    std::string asked = UpgradeType(r.header);
    std::string got = UpgradeType(res.header);
    auto close_up = [&] {
      if (upstream) upstream->Close().Ignore();
      res.body->Close().Ignore();
    };
    if (!Printable(got) || !base::EqualFold(asked, got)) {
      close_up();
      return Fail(w, r, base::New("backend tried to switch protocol " + std::string(base::Quote(asked)) + " to " +
                                  std::string(base::Quote(got))));
    }
    if (!upstream) {
      close_up();
      return Fail(w, r, base::New("internal error: 101 switching protocols response with non-writable body"));
    }
    // The task that relays the client's bytes starts before the client
    // connection is taken over, so that a task which cannot start still
    // leaves a connection to answer on.
    auto handover = base::MakeChan<base::net::StreamPtr>(1);
    auto up = base::TryGo(
        [handover, upstream] {
          if (auto client = handover.Recv()) Pump(*client, upstream, *client);
        },
        "velkor-proxy-relay");
    if (!up) {
      close_up();
      return Fail(w, r, base::Wrap(up.error(), "relay the switched protocol"));
    }
    auto client = w.Hijack();
    if (!client) {
      handover.Close().Ignore();
      close_up();
      return Fail(w, r, base::Wrap(client.error(), "Hijack failed on protocol switch"));
    }
    // The engine's head as it came (no Content-Length, no close), plus the
    // lease id.
    std::string head = "HTTP/1.1 101 " + (res.status_text.empty() ? std::string("Switching Protocols") : res.status_text) +
                       "\r\n";
    for (const auto& f : res.header.fields())
      for (const auto& v : f.values) head += f.key + ": " + v + "\r\n";
    head += "\r\n";
    if (auto err = (*client)->Write(head); !err) {
      handover.Close().Ignore();
      (*client)->Close().Ignore();
      close_up();
      logger_.Warn("Proxy request failed", "err", err.error().Message(), "path", r.url.path);
      return;
    }
    // The engine connection also ends with the call's context.
    auto stop = base::AfterFunc(r.ctx, [upstream] { upstream->Close().Ignore(); });
    (void)handover.Send(*client);
    Pump(upstream, *client, upstream);
    up->Wait();
    (*client)->Close().Ignore();
    upstream->Close().Ignore();
    stop();
    res.body->Close().Ignore();
  }

  // Copies one way of a switched protocol until from ends, then half-closes
  // to. A failure ends the whole exchange: both connections close.
  static void Pump(const base::net::StreamPtr& from, const base::net::StreamPtr& to,
                   const base::net::StreamPtr& other) {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = from->Read(buf.data(), buf.size());
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF())) {
          to->CloseWrite().Ignore();
          return;
        }
        break;
      }
      if (!to->Write(buf.data(), *n)) break;
    }
    to->Close().Ignore();
    from->Close().Ignore();
    other->Close().Ignore();
  }

  static bool FirstPieceHere(const base::http::Response& res) {
    auto* from = dynamic_cast<base::http::SocketBody*>(res.body.get());
    return from && from->Held() > 0;
  }

  static void CopyFlushing(ResponseWriter& w, base::http::Response& res, bool trailers) {
    // A large answer of known length goes socket to socket, unflushed
    // pieces being no concern there.
    if (auto moved = MoveBody(w, res)) {
      if (*moved) throw base::http::AbortHandler{};
      return;
    }
    // Large enough that an answer of some 100 KiB leaves in a few writes.
    ScratchBuffer scratch, ahead;
    char* buf = scratch.data();
    char* next_buf = ahead.data();
    // The piece that completes the answer is not flushed: it leaves with
    // the end of the answer (a whole answer in one write with its head).
    // That is known of an answer of known length by its count, of another
    // by reading on while the rest is here already: a read that waits for
    // the engine is never made before a piece is shown.
    int64_t left = res.content_length;
    auto* held = dynamic_cast<base::http::SocketBody*>(res.body.get());
    auto fail = [&] {
      res.body->Close().Ignore();
      throw base::http::AbortHandler{};
    };
    auto n = res.body->Read(buf, scratch.size());
    for (;;) {
      if (!n) {
        res.body->Close().Ignore();
        if (base::Is(n.error(), base::ErrEOF())) return;
        // The status is out: all that is left is to cut the answer off.
        throw base::http::AbortHandler{};
      }
      if (left > 0) left -= static_cast<int64_t>(std::min<size_t>(*n, static_cast<size_t>(left)));
      // All of a known length is here: the body's end needs no read.
      if (left == 0) {
        if (!w.WriteLast(buf, *n)) fail();
        res.body->Close().Ignore();
        return;
      }
      if (left < 0 && !trailers && held && held->EndHeld()) {
        auto next = res.body->Read(next_buf, ahead.size());
        if (!next && base::Is(next.error(), base::ErrEOF())) {
          if (!w.WriteLast(buf, *n)) fail();
          res.body->Close().Ignore();
          return;
        }
        // More came without waiting: this piece needs no flush.
        if (!w.Write(buf, *n)) fail();
        std::swap(buf, next_buf);
        n = std::move(next);
        continue;
      }
      if (!w.Write(buf, *n) || (left != 0 && w.Flush())) fail();
      n = res.body->Read(buf, scratch.size());
    }
  }

  // A failure in the engine API's error form, {"message": ...}: clients show
  // the message (for an engine that cannot be reached, its address and why)
  // where an empty answer leaves them guessing.
  static std::string FailBody(const base::Error& err) {
    std::string body = "{\"message\":";
    base::json::AppendQuoted(&body, err.Message(), false);
    body += "}\n";
    return body;
  }

  // An exchange that broke off under a call whose client is still there:
  // the engine connection ended (the worker's tunnel went, or was ended by
  // its own context, or the proxy's lifetime closed it). A cancellation
  // then is no client's: the client is told the connection ended.
  static bool ConnectionEnded(const Request& r, const base::Error& err) {
    if (r.ctx.Err() || base::IsKind(err, kDialFailed)) return false;
    return base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrEOF()) ||
           base::Is(err, base::net::ErrClosed());
  }

  // The error a failed call is answered with.
  static base::Error Shown(const Request& r, const base::Error& err) {
    if (ConnectionEnded(r, err)) return base::Wrap(err, "the connection to the worker ended");
    return err;
  }

  // The status of a failed call, logged where it is no cancel or end. A
  // cancellation gives 410 only where the client left or a dial gave it.
  int FailStatus(const Request& r, const base::Error& err) const {
    int status = base::http::kStatusBadGateway;
    if (base::Is(err, base::ErrCanceled()) && !ConnectionEnded(r, err)) {
      status = base::http::kStatusGone;
    } else if (base::Is(err, base::ErrEOF())) {
      status = base::http::kStatusServiceUnavailable;
    } else {
      logger_.Warn("Proxy request failed", "err", err.Message(), "path", r.url.path);
    }
    return status;
  }

  void Fail(ResponseWriter& w, const Request& r, const base::Error& failure) const {
    const base::Error err = Shown(r, failure);
    const int status = FailStatus(r, err);
    const std::string body = FailBody(err);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body.data(), body.size());
  }

  // Fail's answer as a response: the status and the error as the engine
  // API gives its own.
  base::http::ResponsePtr FailAnswer(const Request& r, const base::Error& failure) const {
    const base::Error err = Shown(r, failure);
    auto resp = std::make_shared<base::http::Response>();
    resp->status = FailStatus(r, err);
    resp->status_text = base::http::StatusText(resp->status);
    std::string body = FailBody(err);
    resp->header.Set("Content-Type", "application/json");
    resp->header.Set("Content-Length", std::to_string(body.size()));
    resp->content_length = static_cast<int64_t>(body.size());
    resp->body = base::http::StringBody(std::move(body));
    return resp;
  }

  const base::Context lifetime_;
  const std::shared_ptr<tunnel::VelkorDialer> dialer_;
  const std::string leaseID_;
  const logs::Slog logger_;
  const std::shared_ptr<EngineConns> conns_;
  std::shared_ptr<base::http::Transport> transport_;
};

class workerEngineDialer : public tunnel::VelkorDialer {
 public:
  workerEngineDialer(std::shared_ptr<tunnel::Tunnel> t, std::string id)
      : tunnel_(std::move(t)), what_("the engine on worker " + id + " is not answering") {}

  base::Result<base::net::StreamPtr> DialVelkor(const base::Context& ctx) override {
    auto conn = tunnel_->DialVelkor(ctx);
    if (conn || ctx.Err()) return conn;
    // A connection that ended says so itself; a refusal over a live one is
    // the worker's engine.
    // (A connection being closed fails its dials with EOF before its end
    // is told.)
    if (base::Is(conn.error(), base::ErrEOF())) return conn;
    auto ssh = tunnel_->SSHClient();
    if (!ssh || !*ssh || (*ssh)->Done().Closed()) return conn;
    return base::Wrap(conn.error(), what_);
  }

 private:
  const std::shared_ptr<tunnel::Tunnel> tunnel_;
  const std::string what_;
};

}  // namespace

std::shared_ptr<tunnel::VelkorDialer> WorkerEngineDialer(std::shared_ptr<tunnel::Tunnel> tunnel,
                                                         std::string workerID) {
  return std::make_shared<workerEngineDialer>(std::move(tunnel), std::move(workerID));
}

base::http::HandlerPtr NewAPIProxy(const base::Context& lifetime, std::shared_ptr<tunnel::VelkorDialer> dialer,
                                   std::string leaseID, logs::Slog logger) {
  return std::make_shared<APIProxy>(lifetime, std::move(dialer), std::move(leaseID), std::move(logger));
}

}  // namespace agent::velkor
