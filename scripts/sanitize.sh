#!/usr/bin/env bash
# Builds the whole tree under a sanitizer and runs every test under it.
#
#   scripts/sanitize.sh thread              # ThreadSanitizer, in build-tsan
#   scripts/sanitize.sh address             # AddressSanitizer and LeakSanitizer, in build-asan
#   scripts/sanitize.sh thread -R SSHClient # extra arguments go to ctest
#
# JOBS sets the parallelism of the build and of ctest (default: every core).
set -euo pipefail
mode=${1:-}
case "$mode" in
  thread) dir=build-tsan ;;
  address) dir=build-asan ;;
  *)
    echo "usage: $0 thread|address [ctest arguments...]" >&2
    exit 2
    ;;
esac
shift
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DQV_SANITIZE="$mode"
ninja -C "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
