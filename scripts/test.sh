#!/bin/sh
# Installs what the build and the tests need, builds everything and runs every test; then builds
# the unit and integration tests, the settings store's kill test and the fuzz targets once more
# with AddressSanitizer and UndefinedBehaviorSanitizer (folder build-asan) and runs them there:
# the tests, each fuzz target's seed corpus and a short fuzzing run of each.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"
(cd "$BUILD_DIR" && ctest --output-on-failure --timeout 300 -j"$(nproc)")

./scripts/sanitizer-tests.sh
