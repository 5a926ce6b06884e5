#!/usr/bin/env bash
# Builds the guest image of the embedded runtime on Linux from what this
# machine has installed: the Debian kernel in /boot with its modules, and
# podman, runc, conmon, the CNI plugins with the dnsname plugin and dnsmasq
# (names between containers), iptables (nft), e2fsprogs, sshd and
# busybox-static. Nothing is downloaded.
#
#   scripts/build-embedded-image.sh [--out FILE] [--build-dir DIR] [--force]
#
# The image goes to $XDG_DATA_HOME/quorvane/embedded-runtime/guest.iso
# (~/.local/share when XDG_DATA_HOME is unset), the image the program boots
# by default. It is made for the newest kernel in /boot: after a kernel or
# package upgrade, run the script again (it rebuilds only when something it
# copies changed). The guest's first process and the ISO writer come from
# the project's build (DIR, default build/): they are built when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/embedded-runtime/guest.iso"
build="$root/build"
force=0
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --force) force=1; shift ;;
    *) echo "usage: $0 [--out FILE] [--build-dir DIR] [--force]" >&2; exit 2 ;;
  esac
done

die() { echo "build-embedded-image: $*" >&2; exit 1; }

# The newest kernel with modules.
release=""
for k in /boot/vmlinuz-*; do
  [ -e "$k" ] || continue
  r=${k#/boot/vmlinuz-}
  [ -f "/lib/modules/$r/modules.dep" ] || continue
  if [ -z "$release" ] || [ "$(printf '%s\n%s\n' "$release" "$r" | sort -V | tail -n 1)" = "$r" ]; then release=$r; fi
done
[ -n "$release" ] || die "no Linux kernel with modules in /boot: install linux-image-cloud-amd64 (or linux-image-amd64)"
[ -r "/boot/vmlinuz-$release" ] || die "/boot/vmlinuz-$release is not readable: run as a user who can read it"

need() { command -v "$1" >/dev/null 2>&1 || die "$1 is missing: install $2"; }
need podman podman
need conmon conmon
need runc runc
need mke2fs e2fsprogs
need cpio cpio
need zstd zstd
need ldd libc-bin
need modprobe kmod
[ -x /usr/sbin/sshd ] || die "/usr/sbin/sshd is missing: install openssh-server"
[ -x /usr/sbin/xtables-nft-multi ] || die "/usr/sbin/xtables-nft-multi is missing: install iptables"
[ -x /usr/lib/cni/bridge ] || die "the CNI plugins are missing: install containernetworking-plugins"
[ -x /usr/lib/cni/dnsname ] || die "the CNI dnsname plugin is missing: install golang-github-containernetworking-plugin-dnsname"
[ -x /usr/sbin/dnsmasq ] || die "/usr/sbin/dnsmasq is missing: install dnsmasq-base"
busybox=""
for b in /bin/busybox /usr/bin/busybox; do [ -x "$b" ] && busybox=$b && break; done
[ -n "$busybox" ] || die "busybox is missing: install busybox-static"
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || ldd "$busybox" 2>&1 | grep -q 'not a dynamic' ||
  die "$busybox is not static: install busybox-static"

# The project's helpers.
init="$build/testing/vmguest/vmguest_init"
isotool="$build/testing/vmguest/vmguest_boot_iso"
if [ ! -x "$init" ] || [ ! -x "$isotool" ]; then
  [ -f "$build/build.ninja" ] || die "$build is not a build of the project: build it first (cmake -S . -B build -G Ninja && ninja -C build)"
  ninja -C "$build" vmguest_init vmguest_boot_iso >/dev/null || die "building the guest's helpers failed"
fi

programs=(/usr/bin/podman /usr/bin/conmon /usr/sbin/runc /usr/sbin/sshd /usr/sbin/xtables-nft-multi /usr/sbin/mke2fs /usr/sbin/blkid
  /usr/lib/cni/bridge /usr/lib/cni/host-local /usr/lib/cni/portmap /usr/lib/cni/firewall /usr/lib/cni/tuning
  /usr/lib/cni/loopback /usr/lib/cni/dnsname /usr/sbin/dnsmasq)
modules=(isofs bridge br_netfilter veth nf_tables nft_compat nft_chain_nat nft_masq nf_nat nf_conntrack xt_conntrack
  xt_comment xt_MASQUERADE xt_nat xt_addrtype xt_mark xt_multiport xt_tcpudp nf_reject_ipv4 ipt_REJECT)

# Up to date when nothing it copies changed: the contents count, not how
# the paths to them were spelt.
stamp_of() {
  {
    echo "release $release"
    for f in "$0" "$init" "$isotool" "/boot/vmlinuz-$release" "$busybox"; do sha256sum < "$f"; done
    dpkg-query -W -f='${Package} ${Version}\n' podman conmon runc openssh-server iptables e2fsprogs \
      containernetworking-plugins golang-github-containernetworking-plugin-dnsname dnsmasq-base busybox-static \
      2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}
stamp=$(stamp_of)
if [ "$force" = 0 ] && [ -f "$out" ] && [ "$(cat "$out.stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "build-embedded-image: $out is up to date (kernel $release)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rd="$work/root"
mkdir -p "$rd"/{proc,sys,dev,run,tmp,root,mnt,bin,etc/vmguest,var/lib/containers,var/tmp,var/log,usr/share/qxd}
mkdir -p "$rd/usr/bin" "$rd/usr/sbin" "$rd/usr/lib/cni" "$rd/lib/modules"
chmod 1777 "$rd/tmp" "$rd/var/tmp"
ln -s bin "$rd/sbin"

# A host file at the same path in the guest.
put() { mkdir -p "$rd$(dirname "$1")"; cp -L --preserve=mode "$1" "$rd$1"; }
# A program with the shared libraries and the loader that ldd names.
put_program() {
  put "$1"
  ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
    [ -e "$rd$lib" ] || put "$lib"
  done
}

cp "$init" "$rd/init"
cp "$busybox" "$rd/bin/busybox"
for a in $("$busybox" --list); do
  [ "$a" = busybox ] || ln -sf busybox "$rd/bin/$a"
done
for p in "${programs[@]}"; do put_program "$p"; done
for x in /usr/lib/x86_64-linux-gnu/xtables/*.so; do [ -e "$x" ] && put_program "$x"; done
[ -e /lib/x86_64-linux-gnu/libgcc_s.so.1 ] && put /lib/x86_64-linux-gnu/libgcc_s.so.1
for t in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
  ln -sf xtables-nft-multi "$rd/usr/sbin/$t"
done
ln -sf mke2fs "$rd/usr/sbin/mkfs.ext4"
ln -sf ../sbin/runc "$rd/usr/bin/runc"
[ -f /usr/share/containers/seccomp.json ] && put /usr/share/containers/seccomp.json

# Kernel modules in load order (dependencies first); built-in ones are skipped.
: > "$rd/etc/vmguest/modules"
for m in virtio_pci virtio_blk virtio_net virtio_console virtio-rng virtio_balloon evdev button "${modules[@]}"; do
  modprobe -S "$release" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}'  || true
done | awk '!seen[$0]++' | while read -r ko; do
  put "$ko"
  echo "$ko" >> "$rd/etc/vmguest/modules"
done

# The busybox image the guest imports on its first boot.
bb="$work/busybox-image"
mkdir -p "$bb"/{bin,etc,tmp,root,proc,sys,dev,var}
cp "$busybox" "$bb/bin/busybox"
for a in $("$busybox" --list); do
  [ "$a" = busybox ] || ln -sf busybox "$bb/bin/$a"
done
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$bb/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$bb/etc/group"
chmod 1777 "$bb/tmp"
tar -C "$bb" --owner=0 --group=0 --numeric-owner -cf "$rd/usr/share/qxd/busybox.tar" .

# Host key of the guest's sshd (the agent does not check it).
ssh-keygen -t ed25519 -q -N "" -f "$rd/etc/ssh_host_ed25519_key" -C qxd
mkdir -p "$rd/etc/ssh" && mv "$rd/etc/ssh_host_ed25519_key"* "$rd/etc/ssh/"

cat > "$rd/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
sshd:x:100:65534::/run/sshd:/bin/false
dnsmasq:x:101:65534:dnsmasq:/nonexistent:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
EOF
printf 'root:x:0:\nnogroup:x:65534:\n' > "$rd/etc/group"
printf 'root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n' > "$rd/etc/shadow"
chmod 600 "$rd/etc/shadow"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$rd/etc/hosts"
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n' > "$rd/etc/nsswitch.conf"
echo qxd > "$rd/etc/hostname"
: > "$rd/etc/resolv.conf"

cat > "$rd/etc/ssh/sshd_config" <<'EOF'
Port 22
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
MaxSessions 100
MaxStartups 100
SetEnv PATH=/usr/bin:/usr/sbin:/bin
EOF

mkdir -p "$rd/etc/containers"
cat > "$rd/etc/containers/containers.conf" <<'EOF'
[containers]
log_driver = "k8s-file"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
# The root is the RAM disk, where pivot_root cannot work.
no_pivot_root = true
conmon_path = ["/usr/bin/conmon"]
[engine.runtimes]
runc = ["/usr/sbin/runc"]
[network]
network_backend = "cni"
cni_plugin_dirs = ["/usr/lib/cni"]
network_config_dir = "/etc/cni/net.d"
EOF
cat > "$rd/etc/containers/storage.conf" <<'EOF'
[storage]
driver = "vfs"
runroot = "/run/containers/storage"
graphroot = "/var/lib/containers/storage"
EOF
echo '{"default":[{"type":"insecureAcceptAnything"}]}' > "$rd/etc/containers/policy.json"
cat > "$rd/etc/containers/registries.conf" <<'EOF'
unqualified-search-registries = ["docker.io"]
short-name-mode = "permissive"
EOF
mkdir -p "$rd/etc/cni/net.d"

cat > "$rd/etc/vmguest/udhcpc.script" <<'EOF'
#!/bin/sh
case "$1" in
  deconfig)
    ifconfig "$interface" 0.0.0.0 up ;;
  bound|renew)
    ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}" up
    if [ -n "$router" ]; then
      while route del default gw 0.0.0.0 dev "$interface" 2>/dev/null; do :; done
      for r in $router; do route add default gw "$r" dev "$interface"; break; done
    fi
    : > /etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done
    echo "embedded: dhcp $ip" > /dev/console ;;
esac
exit 0
EOF
chmod 755 "$rd/etc/vmguest/udhcpc.script"

cat > "$rd/usr/bin/velkor" <<'EOF'
#!/bin/sh
# The engine's command line, through its service.
if [ ! -S /var/run/velkor.sock ]; then
  echo "Cannot connect to the Velkor daemon at unix:///var/run/velkor.sock" >&2
  exit 1
fi
exec podman --remote --url unix:///var/run/velkor.sock "$@"
EOF
chmod 755 "$rd/usr/bin/velkor"

# Start: the cloud-init key, the network, the data disk, sshd, the engine.
cat > "$rd/etc/vmguest/rc" <<'EOF'
#!/bin/sh
# Each line says when, in seconds since the guest's boot.
say() { echo "embedded: $* (at $(cut -d' ' -f1 /proc/uptime) s)" > /dev/console; }
hostname qxd
export PATH=/usr/bin:/usr/sbin:/bin
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
mkdir -p /dev/shm /dev/mqueue /sys/fs/cgroup /run/sshd /var/run /root/.ssh /mnt/cidata
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t mqueue mqueue /dev/mqueue
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo "+cpu +cpuset +io +memory +pids" > /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null
mount --make-rshared /

for d in /dev/vd[a-z]; do
  if mount -t iso9660 -o ro "$d" /mnt/cidata 2>/dev/null; then
    [ -f /mnt/cidata/user-data ] && break
    umount /mnt/cidata
  fi
done
grep -o 'ssh-ed25519 [A-Za-z0-9+/=]*' /mnt/cidata/user-data 2>/dev/null | head -n 1 > /root/.ssh/authorized_keys
chmod 700 /root/.ssh
chmod 600 /root/.ssh/authorized_keys

ifconfig lo 127.0.0.1 up
udhcpc -b -i eth0 -s /etc/vmguest/udhcpc.script >/dev/null 2>&1
echo 1 > /proc/sys/net/ipv4/ip_forward

# The data disk: the one block device that is no ISO image, formatted on
# the first boot. Busybox's sh prefers its own applets: e2fsprogs and
# util-linux are called by path.
data=""
for d in /dev/vd[a-z]; do
  case "$(/usr/sbin/blkid "$d")" in *'TYPE="iso9660"'*) continue ;; esac
  data=$d
  break
done
if [ -n "$data" ]; then
  case "$(/usr/sbin/blkid "$data")" in
    *'TYPE="ext4"'*) ;;
    *) say "formatting the data disk $data"
       /usr/sbin/mke2fs -q -t ext4 -F -L qxd-data -E lazy_itable_init=1,lazy_journal_init=1 "$data" ;;
  esac
  if mount -t ext4 "$data" /var/lib/containers; then say "data disk $data mounted"; else say "cannot mount the data disk $data"; fi
else
  say "no data disk: containers live in memory"
fi

/usr/sbin/sshd -e 2>/dev/console

# Imported once per disk: a mark beside the storage, not a podman call on
# every boot (each one costs seconds under emulation).
if [ ! -f /var/lib/containers/.qxd-busybox-imported ]; then
  podman import -q --change 'CMD ["sh"]' /usr/share/qxd/busybox.tar docker.io/library/busybox:latest >/dev/null 2>/dev/console &&
    : > /var/lib/containers/.qxd-busybox-imported && say "busybox image imported"
fi
# Build steps run on the RAM disk too: no pivot_root for them either.
BUILDAH_NOPIVOT=true podman system service --time=0 unix:///var/run/velkor.sock >/var/log/podman.log 2>&1 &
echo $! > /run/podman-service.pid
say "engine started"
EOF

# Power-off: stop the containers, end the engine, unmount the data disk.
cat > "$rd/etc/vmguest/rc.shutdown" <<'EOF'
#!/bin/sh
# Each line says when, in seconds since the guest's boot.
say() { echo "embedded: $* (at $(cut -d' ' -f1 /proc/uptime) s)" > /dev/console; }
export PATH=/usr/bin:/usr/sbin:/bin
say "stopping containers"
# Every container gets 5 s after SIGTERM; the host waits for this script
# (agent/pkg/vm's requestStopWait covers it under emulation).
podman stop -a -t 5 >/dev/null 2>&1
say "containers stopped"
if [ -f /run/podman-service.pid ]; then
  pid=$(cat /run/podman-service.pid)
  kill "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
fi
kill -s TERM -1 2>/dev/null
sleep 0.5
kill -s KILL -1 2>/dev/null
sync
grep ' /var/lib/containers/' /proc/mounts | cut -d' ' -f2 | sort -r | while read -r m; do umount "$m" 2>/dev/null; done
if grep -q ' /var/lib/containers ' /proc/mounts; then
  if umount /var/lib/containers; then say "data disk unmounted"
  else mount -o remount,ro /var/lib/containers && say "data disk read-only"; fi
fi
sync
EOF
chmod 755 "$rd/etc/vmguest/rc" "$rd/etc/vmguest/rc.shutdown"

initrd="$work/initramfs-$release"
(cd "$rd" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | zstd -q -T0 -10 -o "$initrd"

mkdir -p "$(dirname "$out")"
"$isotool" "$out.tmp" "vmlinuz-$release=/boot/vmlinuz-$release" "initramfs-$release=$initrd"
mv "$out.tmp" "$out"
echo "$stamp" > "$out.stamp"
echo "build-embedded-image: wrote $out (kernel $release, $(du -h "$out" | cut -f1))"
