#!/bin/sh
# The long run of the random write schedules: 1000 schedules (or $1) of clock runs, exits and
# restarts against a faulty Notion stand-in. Every failure names the seed that replays it
# (KELVADO_SCHEDULE_SEED=<seed>). Run after a build: ./bench/write_schedules.sh [count] [build dir]
set -eu
count="${1:-1000}"
build="${2:-build}"
KELVADO_SCHEDULES="$count" exec "$build/tests/kelvado_tests" --gtest_filter='WriteSchedules.*'
