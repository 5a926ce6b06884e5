#!/usr/bin/env bash
# Installs what the build needs, builds the application and runs it from a
# stable place: a copy in ~/.local/bin (XDG_BIN_HOME when set), refreshed on
# every run. The program's start at login points at the binary it was
# started from; this way that is not a build tree that may move or go.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$(nproc)"
app=build/desktop/cmd/ui/quorvane-desktop
# The embedded runtime's guest image, when it is not there yet.
image="${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/embedded-runtime/guest.iso"
if [ ! -f "$image" ]; then
  bash scripts/build-embedded-image.sh --build-dir build ||
    echo "No guest image for the embedded runtime (see the README); the other runtimes work."
fi
if [ ! -x "$app" ]; then
  echo "The application's entry is not built yet: every library built; run scripts/test.sh for the tests."
  exit 1
fi
bin=${XDG_BIN_HOME:-$HOME/.local/bin}
mkdir -p "$bin"
# Written beside, then renamed: a running copy keeps its file.
install -m 0755 "$app" "$bin/.quorvane-desktop.new"
mv -f "$bin/.quorvane-desktop.new" "$bin/quorvane-desktop"
exec "$bin/quorvane-desktop" "$@"
