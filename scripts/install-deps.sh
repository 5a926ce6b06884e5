#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Idempotent:
# apt-get runs only when a package is missing, and updates its lists once.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libssl-dev libfmt-dev openssl ca-certificates libtomlplusplus-dev
  libre2-dev libssh-dev libarchive-dev libyaml-cpp-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libslirp-dev libglib2.0-dev libisofs-dev libiso9660-dev
  # test peers
  openssh-server openssh-client qemu-system-x86 qemu-utils rsync socat
  iproute2 bind9-dnsutils curl util-linux
  # the test VM guest: a kernel with its modules, busybox for its tools
  linux-image-cloud-amd64 busybox-static
  # the embedded runtime's guest image (scripts/build-embedded-image.sh)
  conmon containernetworking-plugins iptables e2fsprogs cpio zstd kmod
  golang-github-containernetworking-plugin-dnsname dnsmasq-base docker-compose
  # the desktop shell: tray, notifications, command line, terminals
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libcli11-dev
  # its test peers: a display, a session bus, a browser, a terminal multiplexer
  xvfb xauth dbus dbus-x11 chromium chromium-driver tmux xdotool
  # profiling the benchmarks: where the time goes
  linux-perf
  # a real engine and real engine clients for the end-to-end suite
  podman runc docker.io python3-docker
  # proxies the agent is measured against, and a load that fills every core
  nginx-light haproxy stress-ng
  # fuzzing: clang's libFuzzer with its sanitizers
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The end-to-end suite runs its JS client with /usr/bin/node, whatever else
# is on PATH: Debian's nodejs unless something provides that path already.
if [ ! -x /usr/bin/node ]; then
  missing+=(nodejs)
fi
# npm for the pinned package sets below (web page assets, JS test clients):
# Debian's, unless a node that brings its own is there already.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

# Stops the script with a message that names the step that failed.
step() {
  local name=$1
  shift
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "install-deps: $name failed (exit $rc); nothing after it ran" >&2
    exit "$rc"
  fi
}

npm_folders() {
  # Every pinned npm package set of the tree (web page assets, browser test clients).
  find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*' -printf '%h\n' | sort
}

# A package set is in place when its node_modules was installed from the
# lock file as it is now (its hash is kept beside the packages): then npm,
# and with it the registry, is not asked at all.
lock_stamp() { sha256sum "$1/package-lock.json" | cut -d' ' -f1; }

npm_ci() { (cd "$1" && npm ci --no-audit --no-fund --loglevel=error); }

install_npm() {
  local dir stamp
  for dir in $(npm_folders); do
    stamp=$(lock_stamp "$dir")
    if [ -f "$dir/node_modules/.qv-lock-sha256" ]; then
      [ "$(cat "$dir/node_modules/.qv-lock-sha256")" = "$stamp" ] && continue
    elif [ -d "$dir/node_modules" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      # Installed before the hash was kept: as current as its lock file.
      echo "$stamp" > "$dir/node_modules/.qv-lock-sha256"
      continue
    fi
    echo "installing npm packages of $dir"
    step "npm ci in $dir" npm_ci "$dir"
    echo "$stamp" > "$dir/node_modules/.qv-lock-sha256"
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  install_npm
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
step "apt-get update" $SUDO apt-get update -qq
step "apt-get install" $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm
