// Beast opens the websocket and reads it; frames going out are written here.
// Beast's sync stream is not safe for a read and a write at once, and a
// read answers pings by writing, so Beast only ever runs on the reading
// task, and every write to the transport (Beast's control frames and our
// data frames) goes out whole under one lock.
#include "rvsdk/connection/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <mutex>

#include "base/encoding.h"
#include "base/http/proxy.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/neterror.h"
#include "base/net/socket.h"
#include "base/net/tls.h"

namespace rvsdk::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

// What Beast reads from and writes to: the transport.
class Layer {
 public:
  using executor_type = asio::io_context::executor_type;
  Layer(base::net::StreamPtr raw, std::mutex* wr_mu, executor_type ex) : raw_(std::move(raw)), wr_mu_(wr_mu), ex_(ex) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto b : beast::buffers_range_ref(bufs)) {
      if (b.size() == 0) continue;
      auto n = raw_->Read(static_cast<char*>(b.data()), b.size());
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF())) ec = asio::error::eof;
        else ec = asio::error::connection_reset;
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Writes the whole sequence at once, so that frames never interleave.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    std::string all;
    for (auto b : beast::buffers_range_ref(bufs)) all.append(static_cast<const char*>(b.data()), b.size());
    std::lock_guard<std::mutex> lk(*wr_mu_);
    if (!all.empty() && !raw_->Write(all)) ec = asio::error::broken_pipe;
    return ec ? 0 : all.size();
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  base::net::Stream& raw() { return *raw_; }

 private:
  base::net::StreamPtr raw_;
  std::mutex* wr_mu_;
  executor_type ex_;
};

void teardown(beast::role_type, Layer& l, boost::system::error_code& ec) {
  ec = {};
  (void)l.raw().Close();
}

template <class Handler>
void async_teardown(beast::role_type, Layer& l, Handler&& h) {
  (void)l.raw().Close();
  std::forward<Handler>(h)(boost::system::error_code{});
}

asio::io_context& Executor() {
  // Beast wants an executor for its timers; nothing asynchronous ever runs.
  static asio::io_context* io = new asio::io_context();
  return *io;
}

class WebsocketStream : public base::net::Stream {
 public:
  explicit WebsocketStream(base::net::StreamPtr raw) : raw_(raw), ws_(raw, &wr_mu_, Executor().get_executor()) {
    ws_.read_message_max(0);  // no limit
    ws_.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }
  ~WebsocketStream() override { (void)Close(); }

  ws::stream<Layer>& ws() { return ws_; }

  base::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    std::lock_guard<std::mutex> lk(rd_mu_);
    for (;;) {
      if (closed_) return base::net::ErrClosed();
      if (read_ended_) return read_err_;
      boost::system::error_code ec;
      size_t k = ws_.read_some(asio::buffer(p, n), ec);
      if (ec) {
        read_ended_ = true;
        if (closed_) read_err_ = base::net::ErrClosed();
        else if (ec == ws::error::closed || ec == asio::error::eof) read_err_ = base::ErrEOF();
        else read_err_ = base::Errorf("websocket read: {}", ec.message());
        return read_err_;
      }
      if (k > 0) return k;
      // A control frame or an empty message: nothing for the caller yet.
    }
  }

  // One masked binary message per write.
  base::Result<size_t> Write(const char* p, size_t n) override {
    std::string frame;
    frame.reserve(n + 14);
    frame.push_back(static_cast<char>(0x82));  // FIN, binary
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(uint64_t(n) >> shift));
    }
    unsigned char mask[4];
    if (RAND_bytes(mask, sizeof mask) != 1) return base::New("websocket write: no random bytes for the mask");
    frame.append(reinterpret_cast<const char*>(mask), 4);
    size_t at = frame.size();
    frame.append(p, n);
    for (size_t i = 0; i < n; ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i & 3]);
    std::lock_guard<std::mutex> lk(wr_mu_);
    if (closed_) return base::net::ErrClosed();
    auto w = raw_->Write(frame);
    if (!w) return base::Wrap(w.error(), "websocket write");
    return n;
  }
  using Stream::Write;

  base::Error CloseWrite() override { return raw_->CloseWrite(); }

  base::Error Close() override {
    if (closed_.exchange(true)) return base::Error();
    return raw_->Close();  // wakes a blocked read
  }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }

 private:
  base::net::StreamPtr raw_;
  std::mutex wr_mu_;  // guards writes to raw_: one whole frame at a time
  std::mutex rd_mu_;  // guards ws_ (after the handshake), read_ended_, read_err_
  ws::stream<Layer> ws_;
  bool read_ended_ = false;
  base::Error read_err_;
  std::atomic<bool> closed_{false};
};

std::string HostPort(const base::url::URL& u, const std::string& default_port) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + (u.port.empty() ? default_port : u.port);
}

// The TCP socket under a websocket: its ack time-out, and what waits
// unsent in it kept small, as the SSH client does for its own socket, so a
// small call's frames queue behind little of an upload's.
void TuneSocket(base::net::Stream& s, base::Duration ack_timeout) {
  SetAckTimeout(s, ack_timeout);
  int fd = base::net::detail::DupSocketFd(s);
  if (fd < 0) return;
  int low = 64 << 10;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
  ::close(fd);
}

// Opens a tunnel to target through an HTTP proxy with CONNECT.
base::Result<base::net::StreamPtr> DialThroughProxy(const base::Context& ctx, const base::url::URL& proxy,
                                                    const std::string& target, base::Duration ack_timeout) {
  std::string proxy_addr = HostPort(proxy, proxy.scheme == "https" ? "443" : "80");
  auto raw = base::net::DialTCP(ctx, proxy_addr);
  if (!raw) return base::Wrapf(raw.error(), "proxy {}", proxy_addr);
  TuneSocket(**raw, ack_timeout);
  base::net::StreamPtr conn = *raw;
  if (proxy.scheme == "https") {
    base::net::TLSConfig cfg;
    cfg.server_name = proxy.host;
    auto tls = base::net::ClientTLS(ctx, conn, cfg);
    if (!tls) return base::Wrapf(tls.error(), "proxy {}", proxy_addr);
    conn = *tls;
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user) {
    std::string cred = proxy.user->Username() + ":" + proxy.user->Password().value_or("");
    req += "Proxy-Authorization: Basic " + base::Base64Encode(cred) + "\r\n";
  }
  req += "\r\n";
  auto stop = base::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  auto fail = [&](base::Error e) -> base::Result<base::net::StreamPtr> {
    stop();
    (void)conn->Close();
    return ctx.Err() ? base::Wrap(ctx.Err(), "proxy connect") : e;
  };
  if (!conn->Write(req)) return fail(base::Errorf("proxy {}: write failed", proxy_addr));
  // Byte by byte up to the blank line: nothing after it belongs to us.
  std::string head;
  char c;
  while (head.size() < 16 << 10 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    auto n = conn->Read(&c, 1);
    if (!n) return fail(base::Wrapf(n.error(), "proxy {}: read", proxy_addr));
    head.push_back(c);
  }
  std::string status = head.substr(0, head.find("\r\n"));
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || status.substr(9, 3) != "200") {
    return fail(base::Errorf("proxy {}: {}", proxy_addr, status));
  }
  stop();
  if (ctx.Err()) return fail(base::Wrap(ctx.Err(), "proxy connect"));
  return conn;
}

}  // namespace

void SetAckTimeout(base::net::Stream& s, base::Duration d) {
  if (d <= base::Duration::zero()) return;
  int fd = base::net::detail::DupSocketFd(s);
  if (fd < 0) return;
  unsigned ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);  // fails harmlessly on a unix socket
  ::close(fd);
}

base::Result<base::net::StreamPtr> DialWebsocket(const base::Context& ctx, const base::url::URL& u,
                                                 base::Duration ack_timeout) {
  if (u.scheme != "ws" && u.scheme != "wss") return base::Errorf("websocket: unsupported scheme {}", u.scheme);
  const bool secure = u.scheme == "wss";
  const std::string target = HostPort(u, secure ? "443" : "80");

  // The proxy is chosen as for the matching HTTP URL.
  base::url::URL as_http = u;
  as_http.scheme = secure ? "https" : "http";
  auto proxy = base::http::ProxyConfig::FromEnvironment().ProxyFor(as_http);
  if (!proxy) return proxy.error();
  base::Result<base::net::StreamPtr> raw =
      *proxy ? DialThroughProxy(ctx, **proxy, target, ack_timeout) : base::net::DialTCP(ctx, target);
  if (!raw) return raw.error();
  if (!*proxy) TuneSocket(**raw, ack_timeout);
  base::net::StreamPtr conn = *raw;
  if (secure) {
    base::net::TLSConfig cfg;
    cfg.server_name = u.host;
    cfg.alpn = {"http/1.1"};
    auto tls = base::net::ClientTLS(ctx, conn, cfg);
    if (!tls) return tls.error();
    conn = *tls;
  }

  std::string host_header = u.port.empty() ? u.host : HostPort(u, "");
  std::string path = u.raw_path.empty() ? base::url::URL{.path = u.path}.String() : u.raw_path;
  if (path.empty()) path = "/";
  if (!u.raw_query.empty()) path += "?" + u.raw_query;
  return OpenWebsocket(ctx, conn, host_header, path);
}

base::Result<base::net::StreamPtr> OpenWebsocket(const base::Context& ctx, base::net::StreamPtr conn,
                                                 const std::string& host_header, const std::string& path) {
  auto s = std::make_shared<WebsocketStream>(conn);
  auto stop = base::AfterFunc(ctx, [s] { (void)s->Close(); });
  boost::system::error_code ec;
  ws::response_type res;
  s->ws().handshake(res, host_header, path, ec);
  stop();
  if (ec) {
    (void)s->Close();
    if (ctx.Err()) return base::Wrap(ctx.Err(), "websocket handshake");
    if (ec == ws::error::upgrade_declined) {
      return base::Errorf("websocket: bad handshake: status {}", static_cast<int>(res.result_int()));
    }
    return base::Errorf("websocket handshake: {}", ec.message());
  }
  if (ctx.Err()) {
    (void)s->Close();
    return base::Wrap(ctx.Err(), "websocket handshake");
  }
  return base::net::StreamPtr(s);
}

}  // namespace rvsdk::connection
