#include "agent/pkg/vm/cidata.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/vm/iso.h"
#include "base/exec.h"
#include "base/net/testcert.h"
#include "testing/support/tempdir.h"

namespace agent::vm {
namespace {

const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB0lxN+K8lP0c4cBz5nq2CqTaj8Uq7wr8LrF6ZCY2JQj qv-test";

// A home folder without certificates and no keychain tool, proxies unset.
class CIDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(v);
    securityTool = home.Path("no-such-tool");
  }
  testing::support::TempDir home{"cidata_home"};
  testing::support::TempDir out{"cidata_out"};
};

TEST_F(CIDataTest, TheImageHoldsTheNoCloudFiles) {
  struct Case {
    bool network;
    std::vector<std::string> files;
  } cases[] = {{true, {"meta-data", "network-config", "user-data"}}, {false, {"meta-data", "user-data"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    std::string path = out.Path("cidatadisk");
    out.Write("cidatadisk", "an older image");
    ASSERT_FALSE(generateCIDataDiskFile(path, kKey, c.network));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*isoVolumeID(path), "cidata");
    auto names = isoListDir(path, "/");
    ASSERT_TRUE(names) << names.error().Message();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, c.files);

    auto meta = isoReadFile(path, "/meta-data");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->rfind("instance-id: iid-", 0), 0u) << *meta;
    auto user = isoReadFile(path, "/user-data");
    ASSERT_TRUE(user);
    ASSERT_EQ(user->rfind("#cloud-config\n", 0), 0u);
    YAML::Node doc = YAML::Load(*user);
    std::vector<std::string> keys;
    for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"write_files", "ssh_authorized_keys", "disable_root",
                                              "ssh_genkeytypes"}))
        << "no ca_certs without certificate authorities";
    EXPECT_EQ(doc["write_files"][0]["path"].as<std::string>(), "/etc/profile.d/proxy.sh");
    EXPECT_EQ(doc["write_files"][0]["content"].as<std::string>(), "");
    EXPECT_EQ(doc["write_files"][0]["permissions"].Tag(), "!") << "0644 stays a quoted text";
    EXPECT_EQ(doc["write_files"][0]["permissions"].as<std::string>(), "0644");
    EXPECT_FALSE(doc["write_files"][0]["owner"]);
    EXPECT_EQ(doc["ssh_authorized_keys"][0].as<std::string>(), kKey);
    EXPECT_FALSE(doc["disable_root"].as<bool>());
    EXPECT_EQ(doc["ssh_genkeytypes"][0].as<std::string>(), "ed25519");
    if (c.network) {
      YAML::Node net = YAML::Load(*isoReadFile(path, "/network-config"));
      EXPECT_EQ(net["version"].as<unsigned>(), 1u);
      ASSERT_EQ(net["config"].size(), 2u);
      EXPECT_EQ(net["config"][0]["name"].as<std::string>(), "eth0");
      EXPECT_EQ(net["config"][1]["name"].as<std::string>(), "eth1");
      EXPECT_EQ(net["config"][1]["type"].as<std::string>(), "physical");
      EXPECT_EQ(net["config"][1]["subnets"][0]["type"].as<std::string>(), "dhcp");
      EXPECT_FALSE(net["config"][1]["subnets"][0]["address"]);
    }
  }
}

TEST_F(CIDataTest, TheProxyScriptGivesTheGuestTheHostsValues) {
  setenv("HTTP_PROXY", "http://user:pa$$\"w`d\\@proxy:3128", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://only-lower:2", 1);
  std::string script = proxySH();
  EXPECT_EQ(script.find("no_proxy"), std::string::npos);
  std::string file = out.Write("proxy.sh", script);
  base::exec::Cmd sh{.Path = "/bin/sh",
                     .Args = {"-c", ". " + file + "; printf '%s|%s' \"$http_proxy\" \"$https_proxy\""}};
  auto [got, err] = sh.Output(base::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, "http://user:pa$$\"w`d\\@proxy:3128|http://only-lower:2");
}

TEST_F(CIDataTest, OnlyCertificateAuthoritiesAreTrustedFromEverySource) {
  auto ca = base::net::TestCA::New("qv test root");
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue({"registry.test"});
  ASSERT_TRUE(leaf);
  // A registry folder with the authority, a server certificate and a key.
  home.Write(".velkor/certs.d/registry.test/ca.crt", ca->cert_pem() + leaf->cert_pem + leaf->key_pem);
  home.Write(".velkor/certs.d/other/notes.txt", ca->cert_pem());
  auto fromDir = casFromVelkorCertsD(certsDir());
  ASSERT_EQ(fromDir.size(), 1u);
  EXPECT_EQ(fromDir[0], ca->cert_pem());

  securityTool = home.Write("security", "#!/bin/sh\ncat <<'EOF'\n" + ca->cert_pem() + "EOF\n", true);
  auto all = getCACerts();
  EXPECT_EQ(all, (std::vector<std::string>{ca->cert_pem(), ca->cert_pem()})) << "listed once per source";

  YAML::Node doc = YAML::Load(*userData(kKey));
  ASSERT_TRUE(doc["ca_certs"]);
  EXPECT_EQ(doc["ca_certs"]["trusted"].size(), 2u);
  EXPECT_EQ(doc["ca_certs"]["trusted"][0].as<std::string>(), ca->cert_pem());
}

// Without the keychain tool (every Linux machine) each boot's cloud-init
// data is made without a warning; that the tool is absent is said once.
TEST_F(CIDataTest, AnAbsentKeychainToolIsNoWarningAndSaidOnce) {
  auto rec = std::make_shared<logs::RecordingHandler>(logs::Level::Trace);
  logs::SetLogger(logs::Slog(rec));
  for (int boot = 0; boot < 3; boot++) {
    EXPECT_TRUE(casFromSystemKeychain().empty());
    EXPECT_FALSE(generateCIDataDiskFile(out.Path("cidatadisk"), kKey, false));
  }
  logs::SetLogger(logs::DefaultLogger());
  size_t said = 0;
  for (const auto& r : rec->Records()) {
    EXPECT_LT(r.level, logs::Level::Warn) << r.message;
    said += r.message.find("keychain") != std::string::npos;
  }
  EXPECT_LE(said, 1u);
}

TEST(DecodeCACerts, AMalformedBlockIsSkippedAndTheRestKept) {
  auto one = base::net::TestCA::New("qv root one");
  auto two = base::net::TestCA::New("qv root two");
  ASSERT_TRUE(one && two);
  auto rec = std::make_shared<logs::RecordingHandler>();
  logs::SetLogger(logs::Slog(rec));
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  const std::string no_end = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  auto got = decodeCACerts(bad_base64 + one->cert_pem() + no_end + two->cert_pem() + bad_base64);
  logs::SetLogger(logs::DefaultLogger());
  EXPECT_EQ(got, (std::vector<std::string>{one->cert_pem(), two->cert_pem()}));
  size_t warned = 0;
  for (const auto& r : rec->Records()) warned += r.message == "Failed to decode PEM block" && r.level == logs::Level::Warn;
  EXPECT_EQ(warned, 3u);
}

}  // namespace
}  // namespace agent::vm
