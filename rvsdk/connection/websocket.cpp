// Beast's websocket runs here over the project's own streams. Beast's sync
// stream is not safe for a read and a write at once (a read answers pings
// by writing), so every Beast call holds one lock; a pump task keeps
// reading the transport meanwhile, so that the peer never waits on that
// lock and a read under it only waits for the rest of a frame under way.
#include "rvsdk/connection/websocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/encoding.h"
#include "base/http/proxy.h"
#include "base/io.h"
#include "base/net/dial.h"
#include "base/net/neterror.h"
#include "base/net/tls.h"
#include "base/task.h"

namespace rvsdk::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

constexpr size_t kInboxMax = 8 << 20;

// Bytes read from the transport, not yet taken by Beast.
struct Inbox {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::string> chunks;
  size_t off = 0;  // consumed bytes of chunks.front()
  size_t held = 0;
  bool ended = false;
  base::Error err;  // why the transport ended (ErrEOF at its end)
};

// What Beast reads and writes: the inbox in, the transport out.
class Layer {
 public:
  using executor_type = asio::io_context::executor_type;
  Layer(base::net::StreamPtr raw, std::shared_ptr<Inbox> in, executor_type ex)
      : raw_(std::move(raw)), in_(std::move(in)), ex_(ex) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    std::unique_lock<std::mutex> lk(in_->mu);
    in_->cv.wait(lk, [&] { return in_->held > 0 || in_->ended; });
    if (in_->held == 0) {
      if (base::Is(in_->err, base::ErrEOF())) ec = asio::error::eof;
      else ec = asio::error::connection_reset;
      return 0;
    }
    size_t total = 0;
    for (auto b : beast::buffers_range_ref(bufs)) {
      char* p = static_cast<char*>(b.data());
      size_t room = b.size();
      while (room > 0 && !in_->chunks.empty()) {
        std::string& c = in_->chunks.front();
        size_t k = std::min(room, c.size() - in_->off);
        std::memcpy(p, c.data() + in_->off, k);
        p += k;
        room -= k;
        total += k;
        in_->off += k;
        in_->held -= k;
        if (in_->off == c.size()) {
          in_->chunks.pop_front();
          in_->off = 0;
        }
      }
      if (in_->chunks.empty()) break;
    }
    in_->cv.notify_all();
    return total;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Writes the whole sequence: Beast's writes then never interleave.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto b : beast::buffers_range_ref(bufs)) {
      if (b.size() == 0) continue;
      if (!raw_->Write(static_cast<const char*>(b.data()), b.size())) {
        ec = asio::error::broken_pipe;
        return total;
      }
      total += b.size();
    }
    return total;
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
  std::shared_ptr<Inbox> in_;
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
  WebsocketStream(base::net::StreamPtr raw, std::shared_ptr<Inbox> in)
      : raw_(raw), in_(in), ws_(raw, in, Executor().get_executor()) {
    ws_.read_message_max(0);  // no limit
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 << 10);
    ws_.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }
  ~WebsocketStream() override { (void)Close(); }

  ws::stream<Layer>& ws() { return ws_; }

  base::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      {
        // Wait for bytes outside the lock, so writes go on meanwhile.
        std::unique_lock<std::mutex> lk(in_->mu);
        in_->cv.wait(lk, [&] { return in_->held > 0 || in_->ended || closed_; });
        if (closed_) return base::net::ErrClosed();
      }
      std::lock_guard<std::mutex> lk(ws_mu_);
      if (read_ended_) return read_err_;
      boost::system::error_code ec;
      size_t k = ws_.read_some(asio::buffer(p, n), ec);
      if (ec) {
        read_ended_ = true;
        if (ec == ws::error::closed || ec == asio::error::eof) read_err_ = base::ErrEOF();
        else read_err_ = base::Errorf("websocket read: {}", ec.message());
        return read_err_;
      }
      if (k > 0) return k;
      // A control frame or an empty message: nothing for the caller yet.
    }
  }

  base::Result<size_t> Write(const char* p, size_t n) override {
    std::lock_guard<std::mutex> lk(ws_mu_);
    if (closed_) return base::net::ErrClosed();
    boost::system::error_code ec;
    ws_.write(asio::buffer(p, n), ec);
    if (ec) return base::Errorf("websocket write: {}", ec.message());
    return n;
  }
  using Stream::Write;

  base::Error CloseWrite() override { return raw_->CloseWrite(); }

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(in_->mu);
      if (closed_.exchange(true)) return base::Error();
      in_->cv.notify_all();
    }
    return raw_->Close();
  }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }

 private:
  base::net::StreamPtr raw_;
  std::shared_ptr<Inbox> in_;
  std::mutex ws_mu_;  // guards ws_, read_ended_, read_err_: one Beast call at a time
  ws::stream<Layer> ws_;
  bool read_ended_ = false;
  base::Error read_err_;
  std::atomic<bool> closed_{false};  // set under in_->mu, so waits on it wake
};

void StartPump(base::net::StreamPtr raw, std::shared_ptr<Inbox> in) {
  base::Go(
      [raw, in] {
        for (;;) {
          {
            std::unique_lock<std::mutex> lk(in->mu);
            in->cv.wait(lk, [&] { return in->held < kInboxMax; });
          }
          std::string buf(64 << 10, '\0');
          auto n = raw->Read(buf.data(), buf.size());
          std::lock_guard<std::mutex> lk(in->mu);
          if (!n) {
            in->ended = true;
            in->err = n.error();
            in->cv.notify_all();
            return;
          }
          buf.resize(*n);
          in->held += *n;
          in->chunks.push_back(std::move(buf));
          in->cv.notify_all();
        }
      },
      "websocket-pump");
}

std::string HostPort(const base::url::URL& u, const std::string& default_port) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + (u.port.empty() ? default_port : u.port);
}

// Opens a tunnel to target through an HTTP proxy with CONNECT.
base::Result<base::net::StreamPtr> DialThroughProxy(const base::Context& ctx, const base::url::URL& proxy,
                                                    const std::string& target) {
  std::string proxy_addr = HostPort(proxy, proxy.scheme == "https" ? "443" : "80");
  auto raw = base::net::DialTCP(ctx, proxy_addr);
  if (!raw) return base::Wrapf(raw.error(), "proxy {}", proxy_addr);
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

base::Result<base::net::StreamPtr> DialWebsocket(const base::Context& ctx, const base::url::URL& u) {
  if (u.scheme != "ws" && u.scheme != "wss") return base::Errorf("websocket: unsupported scheme {}", u.scheme);
  const bool secure = u.scheme == "wss";
  const std::string target = HostPort(u, secure ? "443" : "80");

  // The proxy is chosen as for the matching HTTP URL.
  base::url::URL as_http = u;
  as_http.scheme = secure ? "https" : "http";
  auto proxy = base::http::ProxyConfig::FromEnvironment().ProxyFor(as_http);
  if (!proxy) return proxy.error();
  base::Result<base::net::StreamPtr> raw =
      *proxy ? DialThroughProxy(ctx, **proxy, target) : base::net::DialTCP(ctx, target);
  if (!raw) return raw.error();
  base::net::StreamPtr conn = *raw;
  if (secure) {
    base::net::TLSConfig cfg;
    cfg.server_name = u.host;
    cfg.alpn = {"http/1.1"};
    auto tls = base::net::ClientTLS(ctx, conn, cfg);
    if (!tls) return tls.error();
    conn = *tls;
  }

  auto in = std::make_shared<Inbox>();
  StartPump(conn, in);
  auto s = std::make_shared<WebsocketStream>(conn, in);
  auto stop = base::AfterFunc(ctx, [s] { (void)s->Close(); });
  std::string host_header = u.port.empty() ? u.host : HostPort(u, "");
  std::string path = u.raw_path.empty() ? base::url::URL{.path = u.path}.String() : u.raw_path;
  if (path.empty()) path = "/";
  if (!u.raw_query.empty()) path += "?" + u.raw_query;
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
