/*
 * Runs one table of addresses through ConvertToHostname: bare hosts, full URLs and text that
 * yields no URL host.
 */
#include "engine/cli/config/credentials/hostname.h"

#include <gtest/gtest.h>

namespace engine::cli::config::credentials {
namespace {

TEST(CredentialsConvertToHostname, KeepsHostAndPortOfURLsAndCutsPaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  // User info is dropped along with the path. IPv6 brackets stay only beside a port: "[::1]:5000"
  // keeps them, "fe80::1" loses them.
  const Case cases[] = {
      {"registry.example", "registry.example"},
      {"registry.example:5000", "registry.example:5000"},
      {"registry.example/v1/", "registry.example"},
      {"https://registry.example", "registry.example"},
      {"https://registry.example:5000/v2/", "registry.example:5000"},
      {"http://user@registry.example/x", "registry.example"},
      {"https://[::1]:5000/v1/", "[::1]:5000"},
      {"https://[fe80::1]/", "fe80::1"},
      // A URL without a host, or one that does not parse, is cut at "/".
      {"file:///etc/x", "file:"},
      {"https://bad host:x/", "https:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToHostname(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace engine::cli::config::credentials
