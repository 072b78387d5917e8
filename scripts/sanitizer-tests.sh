#!/bin/sh
# The sanitizer build (AddressSanitizer with leak checking, UndefinedBehaviorSanitizer; any
# finding fails): the unit and integration tests, the store's kill test and the fuzz targets
# with their corpora. No desktop shell, end-to-end tests or benchmarks: CI time stays small.
#   FUZZ_SECONDS  how long each fuzz target runs after its corpus (default 10)
#   JOBS          parallel build and test jobs (default: all processors)
set -eu
cd "$(dirname "$0")/.."
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVADO_SANITIZE=ON \
  -DKELVADO_WITH_GTK=OFF -DKELVADO_FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
cmake --build "$ASAN_BUILD_DIR" -j"${JOBS:-$(nproc)}" --target kelvado_checked
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/sanitizers/lsan.supp:print_suppressions=0"
cd "$ASAN_BUILD_DIR"
ctest --output-on-failure --timeout 300 -j"${JOBS:-$(nproc)}" -L '^(unit|crash|fuzz)$'
