// TLS settings of engine connections: the protocol versions accepted as a
// minimum (1.0 to 1.3, by their protocol numbers 0x0301 to 0x0304) and the
// client configuration built from certificate files.
//
//   tlsconfig::Options o;
//   o.CAFile = "ca.pem";
//   auto cfg = tlsconfig::Client(o);
//   if (!cfg) return cfg.error();
//   base::net::Dialer d = base::net::TLSDialer(raw, *cfg);
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/net/tls.h"
#include "base/result.h"

namespace engine::connections::tlsconfig {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// The versions accepted as a minimum version.
const std::set<uint16_t>& allTLSVersions();
bool isValidMinVersion(uint16_t version);

// A protocol number in base/net's terms; fails with "invalid minimum TLS
// version: <hex>" for a number outside allTLSVersions().
[[nodiscard]] base::Result<base::net::TLSVersion> ToTLSVersion(uint16_t version);
uint16_t FromTLSVersion(base::net::TLSVersion version);

// A client configuration: peers verified against the system roots, TLS 1.2
// at least.
base::net::TLSConfig ClientDefault();

// Files and settings for Client. Empty names are not read.
struct Options {
  std::string CAFile;    // certificates trusted besides the system roots
  std::string CertFile;  // client certificate; needs KeyFile
  std::string KeyFile;
  bool InsecureSkipVerify = false;
  uint16_t MinVersion = 0;  // 0: the default, TLS 1.2
};

// ClientDefault with the options applied. Fails with "read CA certificate
// "<file>": <reason>" (likewise for the certificate and key), "client
// certificate and key must be given together", "invalid minimum TLS
// version: <hex>", or "minimum TLS version <hex> is below the default
// <hex>".
[[nodiscard]] base::Result<base::net::TLSConfig> Client(const Options& options);

}  // namespace engine::connections::tlsconfig
