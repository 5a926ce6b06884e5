// Certificates for tests: a throw-away certificate authority that issues
// leaf certificates for loopback names, so TLS tests need no files or tools.
//
//   auto ca = base::net::TestCA::New();
//   auto leaf = ca->Issue({"localhost", "127.0.0.1"});
//   server: ServerTLS(raw, leaf->cert_pem, leaf->key_pem)
//   client: cfg.ca_pem = ca->cert_pem();
//
// Keys are fresh P-256 keys made in memory; nothing is written anywhere.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base::net {

// A value: read by many tasks at once once built.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS#8
};

// One task at a time.
class TestCA {
 public:
  // A new self-signed authority named common_name, valid from an hour ago
  // for 30 days.
  [[nodiscard]] static Result<TestCA> New(const std::string& common_name = "base::net test CA");

  const std::string& cert_pem() const { return ca_.cert_pem; }
  const TestCert& cert() const { return ca_; }

  // A leaf certificate for hosts (DNS names or IP literals, all put in its
  // subject alternative names; the first is also its common name), good for
  // both server and client authentication.
  [[nodiscard]] Result<TestCert> Issue(const std::vector<std::string>& hosts) const;

 private:
  TestCert ca_;
};

}  // namespace base::net
