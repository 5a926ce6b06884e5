// Reading files out of an ISO 9660 image (Rock Ridge names), as the start
// reads the kernel and initial RAM disk out of the VM image.
//
//   auto kernel = vm::isoReadFile("/path/basedisk", "/boot/vmlinuz-virt");
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace agent::vm {

// The whole content of the file at path inside the image.
[[nodiscard]] base::Result<std::string> isoReadFile(const std::string& image, const std::string& path);
struct IsoEntry {
  std::string name;
  bool dir = false;
};
// The entries of the folder at path inside the image, in the image's order
// ("." and ".." left out).
[[nodiscard]] base::Result<std::vector<IsoEntry>> isoReadDir(const std::string& image, const std::string& path);
// Their names only.
[[nodiscard]] base::Result<std::vector<std::string>> isoListDir(const std::string& image, const std::string& path);
// The image's volume identifier.
[[nodiscard]] base::Result<std::string> isoVolumeID(const std::string& image);

}  // namespace agent::vm
