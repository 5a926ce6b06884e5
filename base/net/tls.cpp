#include "base/net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/net/addr.h"
#include "base/net/dial.h"
#include "base/net/neterror.h"
#include "base/net/tls_context.h"

namespace base::net {

namespace {

// The bytes between OpenSSL and the raw stream. OpenSSL never touches the
// stream itself: its BIO only fills `out` and drains `in`, and TLSConn moves
// bytes between them and the stream outside the lock that guards the SSL,
// so one task can wait in a raw read while another writes.
struct Pipe {
  std::string in;
  size_t in_pos = 0;
  bool in_eof = false;
  std::string out;
};

int PipeWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  static_cast<Pipe*>(BIO_get_data(b))->out.append(data, len);
  *written = len;
  return 1;
}

int PipeRead(BIO* b, char* data, size_t len, size_t* readbytes) {
  BIO_clear_retry_flags(b);
  auto* p = static_cast<Pipe*>(BIO_get_data(b));
  size_t avail = p->in.size() - p->in_pos;
  if (avail == 0) {
    *readbytes = 0;
    if (!p->in_eof) BIO_set_retry_read(b);
    return 0;
  }
  size_t n = std::min(avail, len);
  std::memcpy(data, p->in.data() + p->in_pos, n);
  p->in_pos += n;
  if (p->in_pos == p->in.size()) {
    p->in.clear();
    p->in_pos = 0;
  }
  *readbytes = n;
  return 1;
}

long PipeCtrl(BIO* b, int cmd, long, void*) {
  auto* p = static_cast<Pipe*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(p->in.size() - p->in_pos);
    case BIO_CTRL_WPENDING: return static_cast<long>(p->out.size());
    case BIO_CTRL_EOF: return p->in_eof && p->in.size() == p->in_pos;
    default: return 0;
  }
}

int PipeCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* PipeMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "base::net stream");
    BIO_meth_set_write_ex(m, PipeWrite);
    BIO_meth_set_read_ex(m, PipeRead);
    BIO_meth_set_ctrl(m, PipeCtrl);
    BIO_meth_set_create(m, PipeCreate);
    return m;
  }();
  return m;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Error HandshakeError(Error cause) { return WrapKind(cause, kTLSHandshakeError, "tls handshake"); }
Error ConfigError(Error cause) { return WrapKind(cause, kTLSHandshakeError, "tls config"); }

class TLSConn final : public TLSStream {
 public:
  TLSConn(StreamPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    BIO* bio = BIO_new(PipeMethod());
    BIO_set_data(bio, &pipe_);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TLSConn() override { SSL_free(ssl_); }

  // Runs the handshake; on failure closes raw.
  Error Handshake(const Context& ctx) {
    // Closing the raw stream is what wakes a handshake blocked in a read.
    auto stop = AfterFunc(ctx, [raw = raw_] { raw->Close().Ignore(); });
    Error failure;
    for (;;) {
      int err;
      std::string why;
      long verify = X509_V_OK;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
          why = detail::DrainSslErrors();
          verify = SSL_get_verify_result(ssl_);
        }
      }
      // Send what the step produced, the final alert of a failure included.
      Error flushed = Flush();
      if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) {
        if (flushed) {
          failure = flushed;
          break;
        }
        if (err == SSL_ERROR_NONE) break;
        if (Error e = Fill()) {
          failure = e;
          break;
        }
        continue;
      }
      failure = Reason(err, why, verify);
      break;
    }
    // A hook that ran has closed raw, so even a handshake that got through
    // has no stream left under it.
    bool ended = !stop();
    if (ended || failure) {
      raw_->Close().Ignore();
      Error ctx_err = ctx.Err();
      return HandshakeError(ctx_err ? ctx_err : failure);
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    version_ = SSL_get_version(ssl_);
    return Error();
  }

  Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return ClosedError();
    std::lock_guard<std::mutex> rl(read_mu_);
    if (n == 0) return size_t{0};
    for (;;) {
      size_t got = 0;
      int err;
      std::string why;
      bool pending_out;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, p, n, &got);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) why = detail::DrainSslErrors();
        pending_out = !pipe_.out.empty();
      }
      // Reading can produce records to send (a key update's answer).
      if (pending_out) {
        Error e = Flush();
        if (e && err != SSL_ERROR_NONE) return closed_ ? ClosedError() : e;
      }
      switch (err) {
        case SSL_ERROR_NONE:
          return got;
        case SSL_ERROR_ZERO_RETURN:
          return ErrEOF();
        case SSL_ERROR_WANT_READ:
          if (Error e = Fill()) return closed_ ? ClosedError() : e;
          continue;
        default:
          if (closed_) return ClosedError();
          return Wrap(Reason(err, why, X509_V_OK), "tls");
      }
    }
  }

  Result<size_t> Write(const char* p, size_t n) override {
    if (closed_) return ClosedError();
    std::lock_guard<std::mutex> wl(write_mu_);
    size_t done = 0;
    while (done < n) {
      // Bounded pieces keep the pending output small for large writes.
      size_t chunk = std::min<size_t>(n - done, 64 * 1024);
      size_t wrote = 0;
      int err;
      std::string why;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_, p + done, chunk, &wrote);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_NONE) why = detail::DrainSslErrors();
      }
      if (err != SSL_ERROR_NONE) {
        if (closed_) return ClosedError();
        if (err == SSL_ERROR_WANT_READ) return New("tls: the peer asked to renegotiate, which is not supported");
        return Wrap(Reason(err, why, X509_V_OK), "tls");
      }
      done += wrote;
      if (Error e = Flush()) return closed_ ? ClosedError() : e;
    }
    return n;
  }
  using Stream::Write;

  Error CloseWrite() override {
    if (closed_) return ClosedError();
    std::lock_guard<std::mutex> wl(write_mu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ERR_clear_error();
      // Queues close_notify; reading goes on until the peer's own.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    if (Error e = Flush()) return closed_ ? ClosedError() : e;
    // Also end the raw direction, for peers that watch the transport rather
    // than the alert; a stream that cannot half-close still got the alert.
    raw_->CloseWrite().Ignore();
    return Error();
  }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    return raw_->Close();
  }

  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  std::string NegotiatedProtocol() const override { return alpn_; }
  std::string Version() const override { return version_; }

 private:
  static Error ClosedError() { return Wrap(ErrClosed(), "tls"); }

  // Turns a failed SSL call into an error naming its reason (bare: callers
  // say whether it was the handshake or a read or write).
  Error Reason(int err, const std::string& why, long verify) {
    bool eof;
    {
      std::lock_guard<std::mutex> lk(mu_);
      eof = pipe_.in_eof;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (why.empty() && eof)) return ErrEOF();
    std::string text = why.empty() ? "protocol error" : why;
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    return New(text);
  }

  // Sends what OpenSSL has queued. One flusher at a time takes the whole
  // queue, so records go out in the order they were made; a failed send
  // breaks the record stream for good.
  Error Flush() {
    std::lock_guard<std::mutex> fl(flush_mu_);
    if (flush_err_) return flush_err_;
    std::string out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out.swap(pipe_.out);
    }
    if (out.empty()) return Error();
    auto w = raw_->Write(out.data(), out.size());
    if (!w) flush_err_ = w.error();
    return flush_err_;
  }

  // One raw read into the pipe; the raw stream's end is recorded, not failed.
  Error Fill() {
    char buf[32 * 1024];
    auto r = raw_->Read(buf, sizeof buf);
    std::lock_guard<std::mutex> lk(mu_);
    if (!r) {
      if (!Is(r.error(), ErrEOF())) return r.error();
      pipe_.in_eof = true;
      return Error();
    }
    pipe_.in.append(buf, *r);
    return Error();
  }

  StreamPtr raw_;
  SSL* ssl_;
  std::mutex mu_;  // guards ssl_ and pipe_
  Pipe pipe_;
  std::mutex read_mu_, write_mu_;  // held for a whole Read, a whole Write
  std::mutex flush_mu_;  // guards flush_err_ and orders writes to raw_
  Error flush_err_;
  std::atomic<bool> closed_{false};
  std::string alpn_, version_;
};

// Sets up one client SSL: names to send and verify, ALPN.
Result<SSL*> NewClientSSL(SSL_CTX* c, const TLSConfig& cfg) {
  SSL* ssl = SSL_new(c);
  if (!ssl) return New("new session: " + detail::DrainSslErrors());
  auto fail = [ssl](std::string why) -> Result<SSL*> {
    SSL_free(ssl);
    std::string queued = detail::DrainSslErrors();
    return New(why + (queued.empty() ? "" : ": " + queued));
  };
  std::string name = cfg.server_name;
  if (!name.empty() && name.back() == '.') name.pop_back();
  bool ip = IsIPLiteral(name);
  if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("set server name");
  if (!cfg.insecure_skip_verify) {
    if (ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return fail("set server address");
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, name.c_str()) != 1) return fail("set server name");
    }
  }
  if (!cfg.alpn.empty()) {
    auto wire = detail::AlpnWire(cfg.alpn);
    if (!wire) {
      SSL_free(ssl);
      return wire.error();
    }
    // Unlike the rest of OpenSSL, 0 means success here.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size())) != 0)
      return fail("set ALPN");
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

}  // namespace

Result<StreamPtr> ClientTLS(const Context& ctx, StreamPtr raw, const TLSConfig& cfg) {
  auto fail = [&raw](Error e) -> Result<StreamPtr> {
    raw->Close().Ignore();
    return ConfigError(e);
  };
  if (cfg.server_name.empty() && !cfg.insecure_skip_verify)
    return fail(New("either server_name or insecure_skip_verify must be set"));
  auto c = detail::NewClientContext(cfg);
  if (!c) return fail(c.error());
  auto ssl = NewClientSSL(c->get(), cfg);
  if (!ssl) return fail(ssl.error());
  auto conn = std::make_shared<TLSConn>(raw, *ssl);
  if (Error e = conn->Handshake(ctx)) return e;
  return StreamPtr(conn);
}

Result<StreamPtr> DialTLS(const Context& ctx, const std::string& hostport, TLSConfig cfg) {
  if (cfg.server_name.empty()) {
    auto hp = SplitHostPort(hostport);
    if (hp) cfg.server_name = hp->host;
  }
  auto raw = DialTCP(ctx, hostport);
  if (!raw) return raw.error();
  return ClientTLS(ctx, *raw, cfg);
}

Dialer TLSDialer(Dialer base, TLSConfig cfg) {
  return [base = std::move(base), cfg = std::move(cfg)](const Context& ctx, const std::string& network,
                                                        const std::string& address) -> Result<StreamPtr> {
    TLSConfig c = cfg;
    if (c.server_name.empty() && network != "unix") {
      auto hp = SplitHostPort(address);
      if (hp) c.server_name = hp->host;
    }
    auto raw = base(ctx, network, address);
    if (!raw) return raw.error();
    return ClientTLS(ctx, *raw, c);
  };
}

Result<StreamPtr> ServerTLS(const Context& ctx, StreamPtr raw, const TLSServerConfig& cfg) {
  auto c = detail::NewServerContext(cfg);
  if (!c) {
    raw->Close().Ignore();
    return ConfigError(c.error());
  }
  SSL* ssl = SSL_new(c->get());
  if (!ssl) {
    raw->Close().Ignore();
    return ConfigError(New("new session: " + detail::DrainSslErrors()));
  }
  SSL_set_accept_state(ssl);
  auto conn = std::make_shared<TLSConn>(raw, ssl);
  if (Error e = conn->Handshake(ctx)) return e;
  return StreamPtr(conn);
}

Result<StreamPtr> ServerTLS(StreamPtr raw, const std::string& cert_pem, const std::string& key_pem) {
  TLSServerConfig cfg;
  cfg.cert_pem = cert_pem;
  cfg.key_pem = key_pem;
  return ServerTLS(Background(), std::move(raw), cfg);
}

}  // namespace base::net
