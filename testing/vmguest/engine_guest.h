// The embedded runtime's test image: a bootable ISO 9660 image (Rock Ridge)
// whose /boot holds the host kernel as "vmlinuz-<release>" and the guest's
// RAM disk as "initramfs-<release>", the layout the VM start reads. The
// guest configures itself from the cloud-init "cidata" disk (the first
// ssh-ed25519 key of its user-data becomes root's authorized key), gets
// its address by DHCP, runs Debian's sshd on port 22, serves a stand-in
// engine on /var/run/velkor.sock (GET /_ping answers "OK") and has a
// `velkor` command that answers `velkor ps` once that socket is up. A
// stalled image stands in for a guest whose boot stops half way.
//
//   auto iso = testing::vmguest::BuildEngineImage(dir.path());
//   ... serve *iso as the VM image
//
// May be called from several tests at once (each with its own folder).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "testing/vmguest/vmguest.h"

namespace testing::vmguest {

// The recipe of the engine guest; hostKey is an Ed25519 private key file
// for the guest's sshd.
Recipe EngineRecipe(const std::string& hostKey);

// An entry of the image's /boot: a host file under Name, or a folder.
struct BootEntry {
  std::string Name;
  std::string HostPath;
  bool Dir = false;
};
// Writes an ISO 9660 image (Rock Ridge) at out whose /boot holds entries,
// in the order the image sorts them.
[[nodiscard]] base::Error WriteBootImage(const std::string& out, const std::vector<BootEntry>& entries);

// Builds the guest in folder and writes the image "engine.iso" there;
// returns its path.
[[nodiscard]] base::Result<std::string> BuildEngineImage(const std::string& folder);

// Builds in folder the image "stalled.iso" of a guest whose boot never
// reaches an engine: its start script writes each of lines to the console,
// a second apart, then waits for ever (the power button still powers it
// off). Returns its path.
[[nodiscard]] base::Result<std::string> BuildStalledImage(const std::string& folder,
                                                          const std::vector<std::string>& lines);

}  // namespace testing::vmguest
