#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz) and runs each
# for the given time, several at once, then prints each target's executions.
#
#   scripts/fuzz.sh 600              # every target for ten minutes
#   scripts/fuzz.sh 60 json url      # only these targets
#
# JOBS sets how many targets run at once and the build's parallelism
# (default: half the cores). Inputs the fuzzer finds go to
# build-fuzz/corpus/<target> (the seeds in fuzz/corpus/<target> stay as they
# are); a crash, hang or leak is written to build-fuzz/artifacts/ and fails
# the run. Copy such an input into the target's seed folder once its fault
# is fixed, so the replay test keeps it.
set -euo pipefail
seconds=${1:-}
if [[ ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds> [target...]" >&2
  exit 2
fi
shift
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(( $(nproc) / 2 ))}
(( jobs >= 1 )) || jobs=1
dir=build-fuzz
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON >/dev/null
ninja -C "$dir" -j "$jobs" fuzz

targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() {
  local name=$1
  mkdir -p "$dir/corpus/$name"
  # -timeout: an input that takes this long counts as a hang. -rss_limit_mb
  # and -malloc_limit_mb: one that takes this much memory as a leak or a
  # blow-up. LeakSanitizer is on (-detect_leaks=1).
  local rc=0
  rm -f "$dir/logs/$name.rc"
  "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
    "$dir/corpus/$name" "fuzz/corpus/$name" >"$dir/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/logs/$name.rc"
}

declare -A status
running=0
for name in "${targets[@]}"; do
  if [[ ! -x "$dir/fuzz/fuzz_$name" ]]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for name in "${targets[@]}"; do
  if [[ "$(cat "$dir/logs/$name.rc" 2>/dev/null)" == 0 ]]; then status[$name]=ok; else status[$name]=FAILED; failed=1; fi
done

printf '\n%-20s %8s %14s %10s\n' target result executions exec/s
for name in "${targets[@]}"; do
  log="$dir/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-20s %8s %14s %10s\n' "$name" "${status[$name]}" "${execs:-?}" "${rate:-?}"
done
if (( failed )); then
  echo
  for name in "${targets[@]}"; do
    [[ ${status[$name]} == ok ]] && continue
    echo "== $name ($dir/logs/$name.log)"
    grep -E 'ERROR|SUMMARY|fatal|Test unit written' "$dir/logs/$name.log" | head -10
  done
  exit 1
fi
