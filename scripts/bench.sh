#!/usr/bin/env bash
# Builds the benchmarks optimised and runs every one of them. Each prints lines
#   BENCH <name> ratio=<project/baseline> project=<x> baseline=<y> unit=<u>
# with the baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=$(ninja -C build-bench -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "no benchmarks"
  exit 0
fi
# shellcheck disable=SC2086
ninja -C build-bench -j "$(nproc)" $targets >/dev/null
for t in $targets; do
  exe=$(find build-bench/bench -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$exe" ] && "$exe"
done
# The peers once more beside a load that fills every core, as on a machine
# busy with builds and containers (its lines end in "_loaded").
exe=$(find build-bench/bench -type f -name bench_peers -perm -u+x | head -n 1)
if [ -n "$exe" ]; then PEERS_LOAD=1 "$exe"; fi
