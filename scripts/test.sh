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
# machine does not hide the rest; the first failure stays in the output. A
# retry is not a pass: every test that needed one is listed at the end, to
# be fixed. The exit status is ctest's (a test that passed when run again
# does not fail the run).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
rm -f build/Testing/Temporary/LastTestsFailed.log
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 | tee "$log" || status=$?
# Attempts that failed: "Test #12: Name ....***Failed" (or ***Timeout,
# ***Exception); those still failing are in LastTestsFailed.log.
failed_once=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*$/\1/p' "$log" | sort -u)
# A run with no failure writes no list.
still_failing=$( { sed -n 's/^[0-9]*:\(.*\)$/\1/p' build/Testing/Temporary/LastTestsFailed.log 2>/dev/null || true; } | sort -u)
retried=$(comm -23 <(echo "$failed_once") <(echo "$still_failing") | sed '/^$/d')
if [ -n "$retried" ]; then
  echo
  echo "Tests that failed and passed only when run again (flaky: fix them, a retry is not a pass):"
  echo "$retried" | sed 's/^/    /'
fi
exit "$status"
