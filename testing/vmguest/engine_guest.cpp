/*
 * Builds ISO images that hold a kernel and initramfs under /boot, for two kinds of test guest. One
 * runs sshd and a scripted engine that answers on a Unix socket; the other only prints given lines
 * to its console and then sleeps. Each builder fills a Recipe, passes it to Build and hands the
 * resulting kernel and initramfs to WriteBootImage. The embedded scripts and the recipe share
 * paths such as the engine socket and the host key, so a path changed in one place must change in
 * the others.
 */
#include "testing/vmguest/engine_guest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
// Must precede the include: it makes libisofs.h define burn_source itself instead of expecting
// libburn's header.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>

#include "base/exec.h"
#include "base/fs.h"

namespace testing::vmguest {

namespace {

// Root can log in by key only, with the key that the cloud-init script writes to the
// AuthorizedKeysFile path. AllowStreamLocalForwarding lets a client reach the engine's Unix socket
// through SSH.
constexpr const char* kSSHDConfig = R"SH(Port 22
ListenAddress 0.0.0.0
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
StrictModes no
AuthorizedKeysFile /root/.ssh/authorized_keys
AllowStreamLocalForwarding yes
AllowTcpForwarding yes
PidFile /run/sshd.pid
)SH";

// One HTTP exchange on the engine socket (socat runs it per connection).
constexpr const char* kEngine = R"SH(#!/bin/sh
read line
while read h; do
  h=$(echo "$h" | tr -d '\r')
  [ -z "$h" ] && break
done
case "$line" in
  "GET /_ping "*|"HEAD /_ping "*)
    printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK' ;;
  *)
    printf 'HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 29\r\nConnection: close\r\n\r\n{"message":"page not found"}\n' ;;
esac
)SH";

// "ps" checks only that the socket file exists and does not connect to it. It then prints the
// header alone, as for a host with no containers.
constexpr const char* kVelkor = R"SH(#!/bin/sh
case "$1" in
  ps)
    if [ ! -S /var/run/velkor.sock ]; then
      echo "Cannot connect to the Velkor daemon at unix:///var/run/velkor.sock" >&2
      exit 1
    fi
    echo "CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES" ;;
  *)
    echo "velkor: '$1' is not a velkor command" >&2
    exit 1 ;;
esac
)SH";

// Mounts each disk until the one with user-data, and installs its key.
constexpr const char* kCloudInit = R"SH(#!/bin/sh
mkdir -p /mnt/cidata /root/.ssh
for d in /dev/vd*; do
  if mount -t iso9660 -o ro "$d" /mnt/cidata 2>/dev/null; then
    [ -f /mnt/cidata/user-data ] && break
    umount /mnt/cidata
  fi
done
grep -o 'ssh-ed25519 [A-Za-z0-9+/=]*' /mnt/cidata/user-data | head -n 1 > /root/.ssh/authorized_keys
chmod 700 /root/.ssh
chmod 600 /root/.ssh/authorized_keys
echo "vmguest: cidata key $(cut -c1-24 /root/.ssh/authorized_keys)" > /dev/console
)SH";

}  // namespace

// Lays out the tree in memory first, then pulls the finished image from libisofs block by block
// into out. Entries go directly into /boot under their Name. A failure while writing leaves a
// partial file at out.
base::Error WriteBootImage(const std::string& out, const std::vector<BootEntry>& entries) {
  static std::once_flag once;
  static int initErr = 0;
  // The library is set up once per process; the saved code makes later calls report the same
  // failure.
  std::call_once(once, [] { initErr = iso_init(); });
  if (initErr < 0) return base::Errorf("libisofs init: error {}", initErr);
  IsoImage* image = nullptr;
  if (int r = iso_image_new("VMGUEST", &image); r < 0) return base::Errorf("new ISO image: error {}", r);
  std::unique_ptr<IsoImage, void (*)(IsoImage*)> guard(image, iso_image_unref);
  IsoDir* boot = nullptr;
  if (int r = iso_tree_add_new_dir(iso_image_get_root(image), "boot", &boot); r < 0)
    return base::Errorf("ISO /boot: error {}", r);
  for (const auto& e : entries) {
    if (e.Dir) {
      IsoDir* d = nullptr;
      if (int r = iso_tree_add_new_dir(boot, e.Name.c_str(), &d); r < 0)
        return base::Errorf("ISO folder {}: error {}", e.Name, r);
      continue;
    }
    IsoNode* node = nullptr;
    if (int r = iso_tree_add_new_node(image, boot, e.Name.c_str(), e.HostPath.c_str(), &node); r < 0)
      return base::Errorf("ISO add {}: error {}", e.HostPath, r);
  }
  IsoWriteOpts* opts = nullptr;
  if (int r = iso_write_opts_new(&opts, 0); r < 0) return base::Errorf("ISO write options: error {}", r);
  std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts*)> optsGuard(opts, iso_write_opts_free);
  // Profile 0 enables no extensions, so without Rock Ridge long lowercase names such as
  // "initramfs-..." would not survive.
  iso_write_opts_set_rockridge(opts, 1);
  burn_source* src = nullptr;
  if (int r = iso_image_create_burn_source(image, opts, &src); r < 0) return base::Errorf("ISO create: error {}", r);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  base::Error err;
  // Recorded rather than returned, so that the burn source is still cancelled and freed below; the
  // copy loop is skipped.
  if (fd < 0) err = base::fs::NewPathError("open", out, errno);
  unsigned char block[2048];
  while (!err) {
    // Gives the number of bytes read, 0 at the end of the image and a negative code on failure.
    int n = src->read_xt(src, block, sizeof block);
    if (n < 0) err = base::Errorf("ISO write: error {}", n);
    if (n <= 0) break;
    if (::write(fd, block, size_t(n)) != n) err = base::fs::NewPathError("write", out, errno);
  }
  // After an error the image has not been read to its end, so its producer must be told to stop.
  // free_data then releases what the source holds, and free the struct itself.
  if (err) src->cancel(src);
  src->free_data(src);
  free(src);
  if (fd >= 0) ::close(fd);
  return err;
}

// hostKey is a path on the host; that file becomes the guest's SSH host key, with mode 0600
// because sshd refuses a private key that others can read.
Recipe EngineRecipe(const std::string& hostKey) {
  Recipe r;
  // Needed by the cloud-init script, which mounts the key's disk as iso9660.
  r.Modules = {"isofs"};
  r.Programs = {"/usr/sbin/sshd", "/usr/bin/socat"};
  // sshd needs the "sshd" account for privilege separation. The "*" in shadow matches no password.
  r.Files = {
      {.Path = "/etc/passwd",
       .Content = "root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/bin/false\n",
       .Mode = 0644},
      {.Path = "/etc/group", .Content = "root:x:0:\nnogroup:x:65534:\n", .Mode = 0644},
      {.Path = "/etc/shadow", .Content = "root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n", .Mode = 0600},
      {.Path = "/etc/ssh/sshd_config", .Content = kSSHDConfig, .Mode = 0644},
      {.Path = "/etc/ssh/ssh_host_ed25519_key", .HostPath = hostKey, .Mode = 0600},
      {.Path = "/bin/velkor", .Content = kVelkor, .Mode = 0755},
      {.Path = "/etc/vmguest/engine", .Content = kEngine, .Mode = 0755},
      {.Path = "/etc/vmguest/cloud-init", .Content = kCloudInit, .Mode = 0755},
  };
  // Runs first so that the authorized key is in place before sshd starts. This assigns the list,
  // so commands added earlier would be lost.
  r.Rc = {"/etc/vmguest/cloud-init"};
  WithDHCPClient(r);
  r.Rc.push_back("mkdir -p /run/sshd /var/run && chmod 755 /run/sshd");
  // -D keeps sshd from detaching and -e sends its log to the console; the "&" lets the next
  // command run.
  r.Rc.push_back("/usr/sbin/sshd -D -e >/dev/console 2>&1 &");
  // With fork, each connection gets its own run of the engine script, which answers one request
  // and exits.
  r.Rc.push_back(
      "socat UNIX-LISTEN:/var/run/velkor.sock,fork,unlink-early EXEC:/etc/vmguest/engine >/dev/console 2>&1 &");
  return r;
}

base::Result<std::string> BuildEngineImage(const std::string& folder) {
  if (auto err = base::fs::MkdirAll(folder, 0755)) return err;
  std::string key = base::fs::JoinPath(folder, "ssh_host_ed25519_key");
  // An existing key is kept, so the guest's host key stays the same across builds in one folder.
  if (!base::fs::Stat(key)) {
    base::exec::Cmd gen{.Path = "ssh-keygen", .Args = {"-t", "ed25519", "-q", "-N", "", "-f", key}};
    gen.CombineStderr = true;
    auto [out, err] = gen.Output(base::Background());
    if (err) return base::Wrapf(err, "ssh-keygen: {}", out);
  }
  auto guest = Build(folder, EngineRecipe(key));
  if (!guest) return guest.error();
  std::string iso = base::fs::JoinPath(folder, "engine.iso");
  if (auto err = WriteBootImage(iso, {{.Name = "vmlinuz-" + guest->Release, .HostPath = guest->Kernel},
                                      {.Name = "initramfs-" + guest->Release, .HostPath = guest->Initrd}}))
    return err;
  return iso;
}

// This guest gets no sshd and no network setup: it shows the lines on its console, one second
// before each, and then stays idle.
base::Result<std::string> BuildStalledImage(const std::string& folder, const std::vector<std::string>& lines) {
  if (auto err = base::fs::MkdirAll(folder, 0755)) return err;
  Recipe r;
  for (const auto& line : lines) {
    // Single-quoted for the guest's shell.
    std::string quoted = "'";
    // A quote inside the line closes the string, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s', whose last quote comes from the next statement.
    for (char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    r.Rc.push_back("sleep 1; echo " + quoted + "' > /dev/console");
  }
  // Keeps the guest up after the last line, for about 68 years.
  r.Rc.push_back("exec sleep 2147483647");
  auto guest = Build(folder, r);
  if (!guest) return guest.error();
  std::string iso = base::fs::JoinPath(folder, "stalled.iso");
  if (auto err = WriteBootImage(iso, {{.Name = "vmlinuz-" + guest->Release, .HostPath = guest->Kernel},
                                      {.Name = "initramfs-" + guest->Release, .HostPath = guest->Initrd}}))
    return err;
  return iso;
}

}  // namespace testing::vmguest
