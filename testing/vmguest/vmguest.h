// A small Linux guest for tests that boot a real virtual machine: the
// kernel of Debian's linux-image-cloud-amd64 (or linux-image-amd64) from
// /boot, and an initial RAM disk built here from busybox-static, the
// kernel's own modules and a static init of ours. Nothing is downloaded;
// scripts/install-deps.sh installs the packages.
//
//   testing::vmguest::Recipe recipe;                  // or WithDHCPClient(recipe)
//   auto guest = testing::vmguest::Build(dir.path(), recipe);
//   boot guest->Kernel with guest->Initrd and guest->CommandLine
//   (add IgnorePowerButton for a guest that only a hard stop ends)
//
// The guest, for those who extend it:
// - /init (init/guest_init.cpp) mounts /proc, /sys, /dev (devtmpfs),
//   /dev/pts, /run and /tmp; loads the modules of /etc/vmguest/modules in
//   order; runs /etc/vmguest/rc with busybox sh (Recipe::Rc, each line as it
//   stands; start daemons in the background with "&"); then writes
//   "vmguest: ready" to the console (hvc0, the binding's serial port file).
// - The ACPI power button (the binding's RequestStop) or busybox's
//   "poweroff" runs /etc/vmguest/rc.shutdown (Recipe::Shutdown), ends every
//   process and powers off; "reboot" does the same and QEMU, started with
//   -no-reboot, ends. With IgnorePowerButton on the command line a press
//   is only logged ("vmguest: power button pressed, ignored").
// - Busybox applets are in /bin. Recipe::Modules names more kernel modules
//   (their dependencies come along from modules.dep); the base set drives
//   every device the binding configures: virtio PCI, block, network,
//   console, entropy and balloon, the ACPI button and evdev.
// - Recipe::Files puts files in place (text or a host file, with a mode);
//   Recipe::Programs copies host programs with the shared libraries and the
//   loader that ldd names, for daemons busybox lacks (an sshd).
// - WithDHCPClient: udhcpc on eth0 with a script that sets the address,
//   the route and /etc/resolv.conf; it prints "vmguest: dhcp <ip>".
// - An SSH guest (sketch): Modules {"isofs"}; Programs {"/usr/sbin/sshd"};
//   Rc lines that mount the cloud-init "cidata" disk (/dev/vdX, iso9660),
//   install its key as /root/.ssh/authorized_keys, and start sshd; a
//   stand-in engine is one more program or script started from Rc.
//
// Build may be called from several tests at once (each with its own folder).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace testing::vmguest {

struct File {
  std::string Path;      // in the guest, absolute
  std::string Content;   // used when HostPath is empty
  std::string HostPath;  // a host file to copy
  int Mode = 0644;
};

struct Recipe {
  std::vector<std::string> Modules;   // module names, e.g. "isofs"
  std::vector<File> Files;
  std::vector<std::string> Programs;  // host paths, placed at the same path
  std::vector<std::string> Rc;        // lines of /etc/vmguest/rc
  std::vector<std::string> Shutdown;  // lines of /etc/vmguest/rc.shutdown
};

struct Guest {
  std::string Kernel;       // a /boot/vmlinuz-* of the host
  std::string Initrd;       // the built RAM disk, in the given folder
  std::string CommandLine;  // "console=hvc0 ..."
  std::string Release;      // the kernel release
};

// Appended to the command line: the guest ignores the power button.
inline constexpr const char* IgnorePowerButton = "vmguest.power_button=ignore";
// The line the guest prints once its start script has been launched.
inline constexpr const char* ReadyLine = "vmguest: ready";

// Adds a DHCP client on eth0 to the recipe.
void WithDHCPClient(Recipe& recipe);

// The newest kernel in /boot whose modules are installed, or an error
// naming the package to install.
[[nodiscard]] base::Result<std::string> FindKernelRelease();

// Builds the RAM disk "initrd.cpio" in folder.
[[nodiscard]] base::Result<Guest> Build(const std::string& folder, const Recipe& recipe = {});

}  // namespace testing::vmguest
