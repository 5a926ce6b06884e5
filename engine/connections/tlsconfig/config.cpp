/*
 * Builds the TLS client configuration from options and translates between protocol numbers and the
 * network library's version values. Client starts from ClientDefault, puts the contents of the
 * named files into it and can raise the minimum version but not lower it. File contents are passed
 * on as read; they are not parsed here.
 */
#include "engine/connections/tlsconfig/config.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/net/neterror.h"

namespace engine::connections::tlsconfig {

const std::set<uint16_t>& allTLSVersions() {
  static const std::set<uint16_t> versions = {VersionTLS10, VersionTLS11, VersionTLS12, VersionTLS13};
  return versions;
}

bool isValidMinVersion(uint16_t version) { return allTLSVersions().count(version) > 0; }

base::Result<base::net::TLSVersion> ToTLSVersion(uint16_t version) {
  switch (version) {
    case VersionTLS10:
      return base::net::TLSVersion::kTLS10;
    case VersionTLS11:
      return base::net::TLSVersion::kTLS11;
    case VersionTLS12:
      return base::net::TLSVersion::kTLS12;
    case VersionTLS13:
      return base::net::TLSVersion::kTLS13;
    default:
      // The number is printed in hex without prefix or leading zeros: 0x0305 becomes 305.
      return base::Errorf("invalid minimum TLS version: {:x}", version);
  }
}

uint16_t FromTLSVersion(base::net::TLSVersion version) {
  switch (version) {
    case base::net::TLSVersion::kTLS10:
      return VersionTLS10;
    case base::net::TLSVersion::kTLS11:
      return VersionTLS11;
    case base::net::TLSVersion::kTLS12:
      return VersionTLS12;
    case base::net::TLSVersion::kTLS13:
      return VersionTLS13;
  }
  // Reached only by a value outside the enumerators; 0 is no valid protocol number here.
  return 0;
}

base::net::TLSConfig ClientDefault() {
  base::net::TLSConfig cfg;
  cfg.min_version = base::net::TLSVersion::kTLS12;
  return cfg;
}

namespace {

// The whole file; what names it is said in the error, never its contents.
base::Result<std::string> ReadFile(const char* what, const std::string& path) {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  // unique_ptr does not call its deleter on null, so a failed open does not reach fclose.
  std::unique_ptr<FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::Errorf("read {} {}: {}", what, base::Quote(path), base::net::ErrnoText(errno));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; without this check a file read
  // in part would pass as whole.
  if (std::ferror(f.get())) return base::Errorf("read {} {}: {}", what, base::Quote(path), base::net::ErrnoText(EIO));
  return out;
}

}  // namespace

// Stops at the first failure, in the order CA file, certificate and key pairing, certificate, key,
// version.
base::Result<base::net::TLSConfig> Client(const Options& options) {
  base::net::TLSConfig cfg = ClientDefault();
  cfg.insecure_skip_verify = options.InsecureSkipVerify;
  if (!options.CAFile.empty()) {
    auto ca = ReadFile("CA certificate", options.CAFile);
    if (!ca) return ca.error();
    cfg.ca_pem = std::move(*ca);
  }
  // True when exactly one of the two names is empty.
  if (options.CertFile.empty() != options.KeyFile.empty())
    return base::New("client certificate and key must be given together");
  if (!options.CertFile.empty()) {
    auto cert = ReadFile("client certificate", options.CertFile);
    if (!cert) return cert.error();
    auto key = ReadFile("client key", options.KeyFile);
    if (!key) return key.error();
    cfg.cert_pem = std::move(*cert);
    cfg.key_pem = std::move(*key);
  }
  if (options.MinVersion > 0) {
    auto v = ToTLSVersion(options.MinVersion);
    if (!v) return v.error();
    // The protocol numbers rise with the version, so they compare directly: 0x0302 is below 0x0303
    // and is refused, 0x0304 passes.
    if (options.MinVersion < FromTLSVersion(cfg.min_version))
      return base::Errorf("minimum TLS version {:x} is below the default {:x}", options.MinVersion,
                          FromTLSVersion(cfg.min_version));
    cfg.min_version = *v;
  }
  return cfg;
}

}  // namespace engine::connections::tlsconfig
