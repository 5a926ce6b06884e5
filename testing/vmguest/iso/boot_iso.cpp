// Writes a guest image: an ISO 9660 image (Rock Ridge) whose /boot holds
// the given files, the layout the VM start reads. Used by
// scripts/build-embedded-image.sh, which has no ISO tool of its own.
//
//   vmguest_boot_iso OUT NAME=HOSTFILE...
#include <cstdio>
#include <string>
#include <vector>

#include "testing/vmguest/engine_guest.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT NAME=HOSTFILE...\n", argv[0]);
    return 2;
  }
  std::vector<testing::vmguest::BootEntry> entries;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
      std::fprintf(stderr, "%s: want NAME=HOSTFILE, got %s\n", argv[0], arg.c_str());
      return 2;
    }
    entries.push_back({.Name = arg.substr(0, eq), .HostPath = arg.substr(eq + 1)});
  }
  if (auto err = testing::vmguest::WriteBootImage(argv[1], entries)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], err.Message().c_str());
    return 1;
  }
  return 0;
}
