#!/usr/bin/env bash
# Installs what the build needs, builds the application and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$(nproc)"
app=build/desktop/cmd/ui/quorvane-desktop
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "The application's entry is not built yet: every library built; run scripts/test.sh for the tests."
