// Transport: the HTTP/1.1 client's connection layer. It sends one request
// and returns its answer (RoundTrip), keeps idle connections for reuse,
// dials TCP (optionally through the proxy the environment names), a caller's
// dialer (unix sockets, tunnels) or TLS, and hands back upgraded (101)
// connections with the bytes that came with the answer.
//
//   TransportOptions o;
//   o.dial = [](const Context& c, const std::string&, const std::string&) {
//     return base::net::DialUnix(c, "/var/run/engine.sock"); };
//   auto t = std::make_shared<Transport>(o);
//   auto resp = t->RoundTrip(req);          // or Client{t}.Do(req)
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/request.h"
#include "base/net/stream.h"
#include "base/net/tls.h"

namespace base::http {

// Sends a request and returns its answer. Implementations must not change
// the request; the caller closes the answer's body.
// RoundTrip may be called by many tasks at once.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  [[nodiscard]] virtual Result<ResponsePtr> RoundTrip(const RequestPtr& req) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using RoundTripFunc = std::function<Result<ResponsePtr>(const RequestPtr& req)>;

// A RoundTripper calling f, for wrapping another one (adding headers,
// recording requests).
RoundTripperPtr MakeRoundTripper(RoundTripFunc f);

// Picks the proxy for a request: a URL such as "http://proxy:3128", or none.
using ProxyFunc = std::function<Result<std::optional<url::URL>>(const Request& req)>;

// A record of settings: read by many tasks at once once built.
struct TransportOptions {
  // Opens plain connections; given ("tcp", "host:port"). Empty: the built-in
  // TCP dialer, the only one a proxy is used with.
  net::Dialer dial;
  // Opens TLS connections for https entirely (dial and handshake); empty:
  // `dial` (or TCP) followed by a TLS handshake with `tls`.
  net::Dialer dial_tls;
  // Bounds each dial, TLS handshake and proxy tunnel included (0: only the
  // request's context).
  Duration dial_timeout{0};
  // The proxy for each request; consulted only with the built-in TCP
  // dialer. ProxyFromEnvironment() gives HTTP_PROXY/HTTPS_PROXY/NO_PROXY.
  ProxyFunc proxy;
  // TLS settings for https; server_name defaults to the URL's host.
  std::optional<net::TLSConfig> tls;
  // Idle connections kept, in total and per host (0: no limit in total).
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 2;
  // An idle connection unused this long is closed (0: kept until the peer
  // closes it).
  Duration idle_conn_timeout = std::chrono::seconds(90);
  // Never reuse connections.
  bool disable_keep_alives = false;
  // The first allocation of each connection's read buffer (0: a small
  // one). Larger, an answer's head and the body right behind it come in
  // one read; the buffer is kept while the connection is.
  size_t read_buffer_size = 0;
};

// Any number of tasks may use one Transport at once.
class Transport : public RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport() override;

  // Sends req on an idle or a new connection and reads the answer's head.
  // The body streams; closing it after reading it to its end gives the
  // connection back for reuse, closing it earlier closes the connection.
  // When req's context ends, the exchange stops at once (the connection is
  // closed) and the call, or a body Read, fails with an error where
  // Is(err, ErrCanceled()) or Is(err, ErrDeadlineExceeded()) holds.
  // A 101 answer carries the connection in `upgraded`.
  [[nodiscard]] Result<ResponsePtr> RoundTrip(const RequestPtr& req) override;

  // Closes every idle connection; the transport stays usable.
  void CloseIdleConnections();

  // The options in force; changes go through SetOptions (before use, or at
  // any time for new connections).
  TransportOptions options() const;
  void SetOptions(TransportOptions opts);

  struct Pool;
  struct Conn;

 private:
  Result<std::shared_ptr<Conn>> GetConn(const Context& ctx, const Request& req, const TransportOptions& o,
                                        const std::optional<url::URL>& proxy, std::string_view key);
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const Request& req, const TransportOptions& o,
                                     const std::optional<url::URL>& proxy, std::string_view key);

  // The options in force, read by each request with no lock and no copy.
  // SetOptions publishes a new version; old ones stay until the transport
  // ends, since a request under way may still read them (options change a
  // handful of times in a transport's life).
  std::atomic<const TransportOptions*> opts_;
  std::mutex set_mu_;  // guards versions_
  std::vector<std::unique_ptr<const TransportOptions>> versions_;
  std::shared_ptr<Pool> pool_;
};

// The transport shared by clients that name none: the built-in TCP dialer
// with a 30 s dial time-out, ProxyFromEnvironment, 100 idle connections,
// 90 s idle time-out.
std::shared_ptr<Transport> DefaultTransport();
// A fresh transport with the same settings as DefaultTransport's.
std::shared_ptr<Transport> NewDefaultTransport();

}  // namespace base::http
