// Internal to base/net: OpenSSL contexts built from TLSConfig and
// TLSServerConfig, and OpenSSL's error queue as text. Not for use outside
// this folder (it pulls in OpenSSL's headers).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/net/tls.h"

namespace base::net::detail {

// Stateless: any task.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Roots, client certificate, versions and options of a client; the
// per-connection parts (names, ALPN) are set on each SSL. Errors name what
// was wrong ("client certificate: read private key: ...") without a prefix.
[[nodiscard]] Result<SslCtxPtr> NewClientContext(const TLSConfig& cfg);
[[nodiscard]] Result<SslCtxPtr> NewServerContext(const TLSServerConfig& cfg);

// ALPN's wire form: each name prefixed by its length.
[[nodiscard]] Result<std::string> AlpnWire(const std::vector<std::string>& protos);

// Empties this thread's OpenSSL error queue and returns the reason of its
// oldest entry ("certificate verify failed"), or "" when it was empty.
std::string DrainSslErrors();

}  // namespace base::net::detail
