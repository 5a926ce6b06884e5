#!/usr/bin/env bash
# Builds the benchmarks optimised and runs every one of them. Each prints lines
#   BENCH <name> ratio=<project/baseline> project=<x> baseline=<y> unit=<u> min=<a> max=<b> rounds=<n> [unsure=1]
# with the baseline measured in the same run, alternating with the project
# over at least five rounds: ratio is the median of the rounds' ratios,
# min and max their spread, and unsure=1 marks a line whose spread is wider
# than its distance from 1. BENCH_ONLY="peers proxy" runs only those
# programs (bench_peers, bench_proxy). Each program's time is printed after
# it, the whole run's at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=$(ninja -C build-bench -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
wanted() {
  [ -z "${BENCH_ONLY:-}" ] && return 0
  for w in $BENCH_ONLY; do [ "bench_$w" = "$1" ] && return 0; done
  return 1
}
chosen=""
for t in $targets; do wanted "$t" && chosen="$chosen $t"; done
targets=$chosen
if [ -z "$targets" ]; then
  echo "no benchmarks"
  exit 0
fi
# shellcheck disable=SC2086
ninja -C build-bench -j "$(nproc)" $targets >/dev/null
start=$SECONDS
for t in $targets; do
  exe=$(find build-bench/bench -type f -name "$t" -perm -u+x | head -n 1)
  t0=$SECONDS
  [ -n "$exe" ] && "$exe"
  echo "# $t took $((SECONDS - t0)) s"
done
# The peers once more beside a load that fills every core, as on a machine
# busy with builds and containers (its lines end in "_loaded").
exe=$(find build-bench/bench -type f -name bench_peers -perm -u+x | head -n 1)
if [ -n "$exe" ] && wanted bench_peers; then
  t0=$SECONDS
  PEERS_LOAD=1 "$exe"
  echo "# bench_peers (loaded) took $((SECONDS - t0)) s"
fi
echo "# benchmarks took $((SECONDS - start)) s"
