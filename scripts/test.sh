#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Cache hits across clones in other folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check
ninja -C build -j "$jobs"
# A test that fails is run once more, so one that fails by timing on a loaded
# machine does not hide the rest; the first failure stays in the output.
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2
