#!/bin/sh
# The long run of the random write schedules: 1000 schedules (or $1) of clock runs, exits and
# restarts against a faulty Notion stand-in. Every failure names the seed that replays it
# (KELVADO_SCHEDULE_SEED=<seed>). Run after a build: ./bench/write_schedules.sh [count] [build dir]
# Without TMPDIR the data folders go to the build's test-tmp, as under CTest: the program
# refuses one under a world-writable /tmp where links are not protected.
set -eu
count="${1:-1000}"
build="${2:-build}"
if [ -z "${TMPDIR:-}" ]; then
  TMPDIR="$(cd "$build" && pwd)/test-tmp"
  export TMPDIR
fi
KELVADO_SCHEDULES="$count" exec "$build/tests/kelvado_tests" --gtest_filter='WriteSchedules.*'
