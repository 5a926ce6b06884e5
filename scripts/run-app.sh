#!/usr/bin/env bash
# Installs what the build needs, builds the application and runs it.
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
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "The application's entry is not built yet: every library built; run scripts/test.sh for the tests."
