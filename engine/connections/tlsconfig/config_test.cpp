/*
 * Tests the version table, the default client configuration, and how Client reads files and
 * refuses bad options. The fixture has a temporary directory and writes small files there, whose
 * differing short texts let a test see which file ended up in which field.
 */
#include "engine/connections/tlsconfig/config.h"
#include "testing/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace engine::connections::tlsconfig {
namespace {

TEST(Versions, AcceptTLS10To13AsMinimum) {
  struct Case {
    uint16_t version;
    bool valid;
  };
  // The numbers next to both ends of the range, 0x0300 and 0x0305, are refused. So is 0, which
  // Client reads as no choice but ToTLSVersion does not accept.
  const Case cases[] = {{0x0300, false}, {0x0301, true},  {0x0302, true}, {0x0303, true},
                        {0x0304, true},  {0x0305, false}, {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isValidMinVersion(c.version), c.valid) << std::hex << c.version;
    auto v = ToTLSVersion(c.version);
    EXPECT_EQ(v.ok(), c.valid) << std::hex << c.version;
    if (v.ok()) {
      EXPECT_EQ(FromTLSVersion(*v), c.version);
    } else {
      EXPECT_EQ(v.error().Message(), fmt::format("invalid minimum TLS version: {:x}", c.version));
    }
  }
  EXPECT_EQ(allTLSVersions(), (std::set<uint16_t>{0x0301, 0x0302, 0x0303, 0x0304}));
}

TEST(ClientDefault, VerifiesPeersWithTLS12AtLeast) {
  auto cfg = ClientDefault();
  EXPECT_FALSE(cfg.insecure_skip_verify);
  EXPECT_EQ(cfg.min_version, base::net::TLSVersion::kTLS12);
  EXPECT_TRUE(cfg.ca_pem.empty());
  EXPECT_TRUE(cfg.cert_pem.empty());
}

class Files : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  ::testing::support::TempDir tmp_{"tlsconfig_test"};
  // Members are initialised in declaration order, so tmp_ has to stay above dir_.
  const std::string dir_ = tmp_.path();
};

TEST_F(Files, ClientReadsTheGivenFiles) {
  Options o;
  // Plain words do in place of PEM here, since Client copies file contents without parsing them.
  o.CAFile = Write("ca.pem", "CA");
  o.CertFile = Write("cert.pem", "CERT");
  o.KeyFile = Write("key.pem", "KEY");
  // Above the default of TLS 1.2, so the result shows that the option was applied.
  o.MinVersion = VersionTLS13;
  auto cfg = Client(o);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->ca_pem, "CA");
  EXPECT_EQ(cfg->cert_pem, "CERT");
  EXPECT_EQ(cfg->key_pem, "KEY");
  EXPECT_EQ(cfg->min_version, base::net::TLSVersion::kTLS13);
  EXPECT_FALSE(cfg->insecure_skip_verify);
}

TEST_F(Files, ClientRefusesBadOptions) {
  struct Case {
    const char* name;
    Options options;
    std::string error;
  };
  std::string missing = dir_ + "/missing.pem";
  // One existing file serves as certificate or key, so that a case fails for its own reason and
  // not for a second missing file.
  std::string key = Write("key.pem", "KEY");
  auto opts = [](std::string ca, std::string cert, std::string key, uint16_t min) {
    Options o;
    o.CAFile = std::move(ca);
    o.CertFile = std::move(cert);
    o.KeyFile = std::move(key);
    o.MinVersion = min;
    return o;
  };
  const Case cases[] = {
      {"missing CA", opts(missing, "", "", 0), "read CA certificate \"" + missing + "\": no such file or directory"},
      {"certificate without key", opts("", key, "", 0), "client certificate and key must be given together"},
      {"key without certificate", opts("", "", key, 0), "client certificate and key must be given together"},
      {"missing certificate", opts("", missing, key, 0),
       "read client certificate \"" + missing + "\": no such file or directory"},
      {"unknown version", opts("", "", "", 0x0305), "invalid minimum TLS version: 305"},
      {"version below the default", opts("", "", "", VersionTLS11), "minimum TLS version 302 is below the default 303"},
  };
  for (const auto& c : cases) {
    auto cfg = Client(c.options);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace engine::connections::tlsconfig
