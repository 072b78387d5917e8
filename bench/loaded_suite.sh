#!/bin/sh
# The test command's CTest run on an overloaded machine, to show that the suite holds there:
#   two-cores  ctest bound to processors 0 and 1 (taskset), four busy loops bound to each of them
#              (TWO_CORES names two other processors, so two runs can go side by side)
#   all-cores  ctest on every processor, four busy loops per processor beside it (a load over 30
#              on 8 processors)
# Each run prints PASS or FAIL with the tests that failed, the load it ran under and its log.
# Run by hand on a built tree; not part of the test command.
#   bench/loaded_suite.sh [build folder] [two-cores|all-cores|both] [runs]
#   LOOPS_PER_CORE  busy loops per processor (default 4)
#   CTEST_ARGS      more arguments for ctest (for example "-L unit" or "-R Store")
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
mode=${2:-both}
runs=${3:-1}
loops_per_core=${LOOPS_PER_CORE:-4}
build=$(cd "$build" && pwd)
logs="$build/loaded-suite"
mkdir -p "$logs"

busy_pids=""
sampler_pid=""
stop_load() {
  for pid in $busy_pids $sampler_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $busy_pids $sampler_pid; do wait "$pid" 2>/dev/null || true; done
  busy_pids=""
  sampler_pid=""
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM

# Starts $2 busy loops on each processor of the list $1 (comma-separated).
start_load() {
  for cpu in $(echo "$1" | tr ',' ' '); do
    i=0
    while [ "$i" -lt "$2" ]; do
      taskset -c "$cpu" sh -c 'while :; do :; done' &
      busy_pids="$busy_pids $!"
      i=$((i + 1))
    done
  done
}

# Notes the one-minute load average every 5 s into $1.
start_sampler() {
  : >"$1"
  (while :; do cut -d' ' -f1 /proc/loadavg >>"$1"; sleep 5; done) &
  sampler_pid=$!
}

all_cpus=$(seq -s, 0 $(($(nproc --all) - 1)))
two_cpus=${TWO_CORES:-0,1}
failures=0

# One run: $1 its name, $2 the processors of ctest and of the busy loops.
run_once() {
  name=$1
  cpus=$2
  log="$logs/$name.log"
  loads="$logs/$name.load"
  start_load "$cpus" "$loops_per_core"
  start_sampler "$loads"
  sleep 10  # the load average climbs before the tests start
  started=$(date +%s)
  # The test command's own ctest line; nproc counts the processors ctest may use.
  # shellcheck disable=SC2086
  if (cd "$build" && taskset -c "$cpus" sh -c \
        'exec ctest --output-on-failure --timeout 300 -j"$(nproc)" "$@"' ctest ${CTEST_ARGS:-}) >"$log" 2>&1; then
    verdict=PASS
  else
    verdict=FAIL
    failures=$((failures + 1))
  fi
  took=$(($(date +%s) - started))
  stop_load
  load_range=$(sort -n "$loads" | sed -n '1p;$p' | paste -sd' ' | awk '{print $1 "-" $2}')
  summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
  echo "$name: $verdict in ${took} s, load $load_range, $summary (log: $log)"
  if [ "$verdict" = FAIL ]; then
    sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true
  fi
}

run=1
while [ "$run" -le "$runs" ]; do
  case "$mode" in
    two-cores) run_once "two-cores-$run" "$two_cpus" ;;
    all-cores) run_once "all-cores-$run" "$all_cpus" ;;
    both)
      run_once "two-cores-$run" "$two_cpus"
      run_once "all-cores-$run" "$all_cpus"
      ;;
    *) echo "bench/loaded_suite.sh: unknown mode $mode (two-cores, all-cores or both)" >&2; exit 2 ;;
  esac
  run=$((run + 1))
done
[ "$failures" -eq 0 ]
