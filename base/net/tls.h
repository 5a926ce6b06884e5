// TLS over any Stream: ClientTLS turns a connected stream (TCP, a unix
// socket, an SSH channel...) into a TLS session whose peer is verified
// against the system roots by default.
//
//   base::net::TLSConfig cfg;
//   cfg.alpn = {"http/1.1"};
//   auto s = base::net::DialTLS(ctx, "registry.example:443", cfg);
//   if (!s) return s.error();    // IsKind(err, kTLSHandshakeError) for handshakes
//
// Read and Write may run on different tasks at once, as on the raw stream.
#pragma once

#include <string>
#include <vector>

#include "base/net/stream.h"

namespace base::net {

// Marks every failure of a TLS handshake (including the context's end
// during one), so callers can tell it from a failure to connect.
inline constexpr Kind kTLSHandshakeError{"tls handshake"};

enum class TLSVersion { kTLS10, kTLS11, kTLS12, kTLS13 };

// A record of settings: read by many tasks at once once built.
struct TLSConfig {
  // Sent as SNI (unless an IP address) and checked against the peer's
  // certificate. DialTLS fills it from the address when empty.
  std::string server_name;
  // Accept any certificate; never the default.
  bool insecure_skip_verify = false;
  // Certificates (PEM) trusted in addition to the system roots.
  std::string ca_pem;
  // A client certificate (PEM, leaf first, then its chain) and its key.
  std::string cert_pem;
  std::string key_pem;
  TLSVersion min_version = TLSVersion::kTLS12;
  // Protocols offered through ALPN, in order of preference.
  std::vector<std::string> alpn;
};

// A TLS session; what the handshake agreed on.
// As every Stream: one reader and one writer at once; Close from any task.
class TLSStream : public Stream {
 public:
  // The ALPN protocol chosen by the server, "" for none.
  virtual std::string NegotiatedProtocol() const = 0;
  // "TLSv1.3", "TLSv1.2", ...
  virtual std::string Version() const = 0;
};

// Runs a client handshake over raw, which the result owns from then on. The
// context bounds the handshake only. On failure raw is closed and the error
// (of kind kTLSHandshakeError) names the reason, e.g. "tls handshake:
// certificate verify failed: hostname mismatch"; when ctx ended first,
// Is(err, ctx.Err()) holds. CloseWrite sends close_notify and half-closes
// raw.
[[nodiscard]] Result<StreamPtr> ClientTLS(const Context& ctx, StreamPtr raw, const TLSConfig& cfg);
// DialTCP, then ClientTLS under the same context.
[[nodiscard]] Result<StreamPtr> DialTLS(const Context& ctx, const std::string& hostport, TLSConfig cfg);
// A Dialer that dials with base and runs ClientTLS on the stream; an empty
// server_name is taken from each address's host.
Dialer TLSDialer(Dialer base, TLSConfig cfg);

// The server side, for tests and test peers.
// A record of settings: read by many tasks at once once built.
struct TLSServerConfig {
  std::string cert_pem;  // leaf first, then its chain
  std::string key_pem;
  // When set, clients must present a certificate issued by one of these.
  std::string client_ca_pem;
  std::vector<std::string> alpn;  // in order of preference
};
[[nodiscard]] Result<StreamPtr> ServerTLS(const Context& ctx, StreamPtr raw, const TLSServerConfig& cfg);
[[nodiscard]] Result<StreamPtr> ServerTLS(StreamPtr raw, const std::string& cert_pem, const std::string& key_pem);

}  // namespace base::net
