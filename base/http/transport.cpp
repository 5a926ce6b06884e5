/*
 * Sends a request over a pooled or newly dialled connection and returns the response. RoundTrip
 * checks the request, picks a proxy and builds a pool key, then loops: GetConn takes a kept
 * connection for that key or calls Dial, and DoExchange runs the exchange, repeated when a kept
 * connection turns out to be dead. Dial builds the stream in layers: the raw connection, TLS to an
 * https proxy, a CONNECT tunnel, then TLS to the origin. Options are replaced as a whole through
 * an atomic pointer, so each call works with one version throughout.
 */
#include "base/http/transport.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/http/buffered_stream.h"
#include "base/http/parser.h"
#include "base/http/proxy.h"
#include "base/http/status.h"
#include "base/http/transport_conn.h"
#include "base/net/addr.h"
#include "base/net/dial.h"
#include "base/strings.h"

namespace base::http {

namespace {

class FuncRoundTripper : public RoundTripper {
 public:
  explicit FuncRoundTripper(RoundTripFunc f) : f_(std::move(f)) {}
  Result<ResponsePtr> RoundTrip(const RequestPtr& req) override { return f_(req); }

 private:
  RoundTripFunc f_;
};

// As JoinHostPort(ToLower(host), port), written through put(char) with no
// string of its own.
template <class Put>
void PutCanonicalAddr(const url::URL& u, Put put) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: host "::1" over http gives "[::1]:80".
  const bool brackets = u.host.find(':') != std::string::npos;
  if (brackets) put('[');
  for (char ch : u.host) put(ToLower(ch));
  if (brackets) put(']');
  put(':');
  for (char ch : !u.port.empty() ? std::string_view(u.port) : (u.scheme == "https" ? "443" : "80")) put(ch);
}

}  // namespace

void AppendCanonicalAddr(std::string* out, const url::URL& u) {
  PutCanonicalAddr(u, [out](char ch) { out->push_back(ch); });
}

std::string CanonicalAddr(const url::URL& u) {
  std::string out;
  AppendCanonicalAddr(&out, u);
  return out;
}

std::string BasicAuth(const url::URL& u) {
  if (!u.user) return "";
  // A missing password counts as empty, and the colon stays: "bob" alone is encoded as "bob:".
  return "Basic " + Base64Encode(u.user->Username() + ":" + u.user->Password().value_or(""));
}

namespace {

// Room for the pool key of most requests ("|http|host:port").
struct KeyBuf {
  char data[128];
};

// The pool key: the proxy, the scheme and the canonical address. It is in
// kb when it fits, else in *spill.
std::string_view PoolKey(const std::optional<url::URL>& proxy, const url::URL& u, KeyBuf* kb, std::string* spill) {
  // "|scheme|" and the longest address: brackets, ':' and a five-digit port.
  if (proxy || 2 + u.scheme.size() + u.host.size() + 2 + 1 + std::max<size_t>(u.port.size(), 5) > sizeof kb->data) {
    *spill = proxy ? proxy->String() : std::string();
    spill->append("|").append(u.scheme).append("|");
    AppendCanonicalAddr(spill, u);
    return *spill;
  }
  char* p = kb->data;
  *p++ = '|';
  p = std::copy(u.scheme.begin(), u.scheme.end(), p);
  *p++ = '|';
  PutCanonicalAddr(u, [&p](char ch) { *p++ = ch; });
  // The result points into kb or *spill, so both must outlive it and stay unchanged while it is in
  // use.
  return std::string_view(kb->data, static_cast<size_t>(p - kb->data));
}

}  // namespace

RoundTripperPtr MakeRoundTripper(RoundTripFunc f) { return std::make_shared<FuncRoundTripper>(std::move(f)); }

Transport::Transport(TransportOptions opts) : pool_(std::make_shared<Pool>()) { SetOptions(std::move(opts)); }

Transport::~Transport() { pool_->Shutdown(); }

TransportOptions Transport::options() const { return *opts_.load(std::memory_order_acquire); }

void Transport::SetOptions(TransportOptions opts) {
  std::lock_guard<std::mutex> lk(set_mu_);
  // Older versions stay in versions_, because a RoundTrip under way holds a plain reference to the
  // one it loaded. Storing the pointer with release order makes the finished object visible to the
  // acquire load.
  versions_.push_back(std::make_unique<const TransportOptions>(std::move(opts)));
  opts_.store(versions_.back().get(), std::memory_order_release);
}

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

Result<std::shared_ptr<Transport::Conn>> Transport::GetConn(const Context& ctx, const Request& req,
                                                            const TransportOptions& o,
                                                            const std::optional<url::URL>& proxy,
                                                            std::string_view key) {
  if (!o.disable_keep_alives) {
    if (auto c = pool_->Take(key)) {
      c->reused = true;
      return c;
    }
  }
  return Dial(ctx, req, o, proxy, key);
}

namespace {

// Opens a tunnel through an http proxy to addr with CONNECT.
Result<net::StreamPtr> ProxyConnect(const Context& ctx, net::StreamPtr s, const url::URL& proxy,
                                    const std::string& addr) {
  std::string head = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  std::string auth = BasicAuth(proxy);
  if (!auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
  head += "\r\n";
  // Closing the stream is what ends a blocked write or read when ctx ends. The lambda holds its
  // own copy of s, so the stream is still there when it runs.
  auto unhook = AfterFunc(ctx, [s] { s->Close().Ignore(); });
  auto failed = [&](Error err) -> Result<net::StreamPtr> {
    unhook();
    s->Close().Ignore();
    // Once ctx has ended, its error is reported instead of the one caused by closing the stream.
    if (auto cerr = ctx.Err()) return Wrap(cerr, "proxyconnect tcp");
    return Wrap(err, "proxyconnect tcp");
  };
  if (auto w = s->Write(head); !w) return failed(w.error());
  BufReader br(s.get());
  // A successful CONNECT answer has no body; what follows the head already belongs to the tunnel.
  auto p = Parser::ForResponse(/*no_body=*/true);
  Head h;
  if (auto err = p->ReadHead(br, &h)) return failed(err);
  if (h.status != kStatusOK) {
    return failed(Errorf("proxy refused CONNECT: {} {}", h.status, h.reason));
  }
  // False means the hook could no longer be stopped, so the stream is closed or about to be and
  // cannot be handed out.
  if (!unhook()) return failed(ErrCanceled());
  // br may have read past the head, and those bytes are the tunnel's first, so they go back in
  // front of the stream.
  return WithBufferedBytes(s, br.TakeBuffered());
}

}  // namespace

Result<std::shared_ptr<Transport::Conn>> Transport::Dial(const Context& ctx, const Request& req,
                                                         const TransportOptions& o,
                                                         const std::optional<url::URL>& proxy,
                                                         std::string_view key) {
  Context dctx = ctx;
  CancelFunc dcancel;
  if (o.dial_timeout.count() > 0) {
    auto [c, f] = WithTimeout(ctx, o.dial_timeout);
    dctx = c;
    dcancel = f;
  }
  // Releases the timeout on every return path; f is empty when no dial timeout was set. dctx is
  // therefore of no use once Dial returns.
  struct Cleanup {
    CancelFunc f;
    ~Cleanup() {
      if (f) f();
    }
  } cleanup{dcancel};

  const url::URL& u = req.url;
  const bool https = u.scheme == "https";
  std::string addr = CanonicalAddr(u);
  net::StreamPtr s;
  // The stream from dial_tls is used as it is, with no ClientTLS step here.
  if (https && o.dial_tls && !proxy) {
    auto r = o.dial_tls(dctx, "tcp", addr);
    if (!r) return r.error();
    s = *r;
  } else {
    if (proxy && proxy->scheme != "http" && proxy->scheme != "https") {
      return Errorf("proxyconnect tcp: unsupported proxy scheme {}", Quote(proxy->scheme));
    }
    std::string dial_addr = proxy ? CanonicalAddr(*proxy) : addr;
    auto r = o.dial ? o.dial(dctx, "tcp", dial_addr) : net::Dial(dctx, "tcp", dial_addr);
    if (!r) return proxy ? Wrap(r.error(), "proxyconnect tcp") : r.error();
    s = *r;
    if (proxy && proxy->scheme == "https") {
      // The proxy itself speaks TLS; requests and tunnels run inside it.
      net::TLSConfig pcfg = o.tls.value_or(net::TLSConfig{});
      // Always the proxy's own name: a server_name in the options is meant for the origin, where
      // it takes precedence over the URL's host.
      pcfg.server_name = proxy->Hostname();
      auto t = net::ClientTLS(dctx, s, pcfg);
      if (!t) return Wrap(t.error(), "proxyconnect tcp");
      s = *t;
    }
    if (https) {
      if (proxy) {
        auto t = ProxyConnect(dctx, s, *proxy, addr);
        if (!t) return t.error();
        s = *t;
      }
      net::TLSConfig cfg = o.tls.value_or(net::TLSConfig{});
      if (cfg.server_name.empty()) cfg.server_name = u.Hostname();
      auto t = net::ClientTLS(dctx, s, cfg);
      if (!t) return t.error();
      s = *t;
    }
  }
  auto c = std::make_shared<Conn>(s);
  if (o.read_buffer_size > 0) c->br.SetFirstAllocation(o.read_buffer_size);
  // Copied, because key views a buffer on RoundTrip's stack and the connection can outlive that
  // call.
  c->key = std::string(key);
  c->pool = pool_;
  // A proxy that forwards plain http needs the full URL in the request line. An https request runs
  // inside the tunnel, where the proxy does not read it.
  c->absolute_form = proxy && !https;
  c->proxy = proxy;
  return c;
}

Result<ResponsePtr> Transport::RoundTrip(const RequestPtr& req) {
  const TransportOptions& o = *opts_.load(std::memory_order_acquire);
  const url::URL& u = req->url;
  // RoundTrip is responsible for the request's body from the start, so each early return closes
  // it.
  auto close_body = [&] {
    if (req->body) req->body->Close().Ignore();
  };
  if (u.scheme != "http" && u.scheme != "https") {
    close_body();
    return Errorf("unsupported protocol scheme {}", Quote(u.scheme));
  }
  if (u.host.empty()) {
    close_body();
    return New("http: no Host in request URL");
  }
  if (!ValidMethod(req->method)) {
    close_body();
    return Errorf("net/http: invalid method {}", Quote(req->method));
  }
  const Context& ctx = req->ctx;
  if (auto err = ctx.Err()) {
    close_body();
    return err;
  }
  std::optional<url::URL> proxy;
  // A custom dial turns the proxy off, even if one is configured.
  if (!o.dial && o.proxy) {
    auto p = o.proxy(*req);
    if (!p) {
      close_body();
      return p.error();
    }
    proxy = *p;
  }
  // Made for every request: on the stack unless it is long.
  KeyBuf kb;
  std::string long_key;
  std::string_view key = PoolKey(proxy, u, &kb, &long_key);

  BodyPtr body = req->body;
  for (int attempt = 0;; ++attempt) {
    auto c = GetConn(ctx, *req, o, proxy, key);
    if (!c) {
      if (body) body->Close().Ignore();
      // If ctx ended during the dial, its error is returned, unless the dial error already
      // contains it; then the more detailed one is kept.
      if (auto cerr = ctx.Err(); cerr && !Is(c.error(), cerr)) return cerr;
      return c.error();
    }
    Attempt a = DoExchange(*c, req, body, o);
    // Only a kept connection is retried, so this ends once the pool runs dry.
    if (a.result.ok() || !a.retryable || attempt >= 8) return std::move(a.result);
    // The server closed a kept connection before reading this request:
    // send it again on a fresh one, with a fresh copy of the body.
    if (req->body) {
      // The first attempt may have consumed part of the body, so without a way to get a new copy
      // its failure is final.
      if (!req->get_body) return std::move(a.result);
      auto nb = req->get_body();
      if (!nb) return std::move(a.result);
      body = *nb;
    }
  }
}

std::shared_ptr<Transport> NewDefaultTransport() {
  TransportOptions o;
  o.dial_timeout = std::chrono::seconds(30);
  o.proxy = ProxyFromEnvironment();
  return std::make_shared<Transport>(std::move(o));
}

std::shared_ptr<Transport> DefaultTransport() {
  // Built on first use, once even with concurrent callers; everyone who asks shares this one pool,
  // while NewDefaultTransport gives a separate one per call.
  static const std::shared_ptr<Transport> t = NewDefaultTransport();
  return t;
}

}  // namespace base::http
