// The cloud-init NoCloud disk the guest configures itself from: an ISO 9660
// image with Rock Ridge and the volume id "cidata" holding "meta-data",
// "user-data" and, with the user-mode network, "network-config". Rewritten
// at every start.
//
//   auto err = vm::generateCIDataDiskFile(dir + "/cidatadisk", pubKey, true);
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/result.h"

namespace agent::vm {

// The program that lists the system keychain's certificates, and the
// keychain; a host without it simply has no keychain certificates.
inline std::string securityTool = "/usr/bin/security";
inline constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

// ".velkor/certs.d" in the home folder; empty when there is no home folder.
std::string certsDir();

// Writes the image at path (replacing whatever is there, mode 0600: it can
// hold proxy credentials).
[[nodiscard]] base::Error generateCIDataDiskFile(const std::string& path, const std::string& publicKey,
                                                 bool withNetworkConfig);

// The user-data document: "#cloud-config" and its YAML.
[[nodiscard]] base::Result<std::string> userData(const std::string& publicKey);
std::string metaData();
std::string networkConfigYAML();

// "export http_proxy=..." lines for the proxy variables of the environment.
std::string proxySH();

// The PEM texts of the certificate authorities to trust: the keychain's, then
// those of certsDir()'s "*/ca.crt" files.
std::vector<std::string> getCACerts();
std::vector<std::string> casFromSystemKeychain();
std::vector<std::string> casFromVelkorCertsD(const std::string& dir);
// The certificate-authority certificates among the PEM blocks of data.
std::vector<std::string> decodeCACerts(const std::string& data);

}  // namespace agent::vm
