#!/bin/sh
# A longer fuzzing run: every fuzz target for SECONDS (default 600) each, one after the other,
# in the sanitizer build. New failing inputs land as crash-* files in build-asan/tests/fuzz.
# A target that fails does not stop the run; the run fails at the end, naming each one.
#   ./scripts/fuzz.sh [SECONDS]
#   JOBS  parallel build jobs (default: all processors)
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECONDS_EACH="${1:-600}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
./scripts/install-deps.sh
cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVADO_SANITIZE=ON -DKELVADO_WITH_GTK=OFF
cmake --build "$ASAN_BUILD_DIR" -j"${JOBS:-$(nproc)}" --target kelvado_checked
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$ASAN_BUILD_DIR/tests/fuzz"
failed=""
for target in fuzz_*; do
  [ -x "$target" ] || continue
  name="${target#fuzz_}"
  # The seeds kept in the repository, and those the build generates (too large to keep).
  set -- "$ROOT/tests/fuzz/corpus/$name"
  [ -d "corpus/$name" ] && set -- "$@" "corpus/$name"
  echo "== $name: $SECONDS_EACH s"
  "./$target" -seconds="$SECONDS_EACH" "$@" || failed="$failed $name"
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed" >&2
  exit 1
fi
