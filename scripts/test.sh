#!/usr/bin/env bash
# Sets up what is missing, builds the release and the sanitizer variants, and runs every test:
# units, integration and page tests on the release build; units and integration again under
# AddressSanitizer + UndefinedBehaviorSanitizer; the concurrency tests under ThreadSanitizer; and
# every fuzzing harness for a few seconds, so that they stay built and working.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/setup.sh --test

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBROWSER_TESTS=OFF >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L 'unit|integration'

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON -DBROWSER_TESTS=OFF >/dev/null
ninja -C build-tsan -j"$jobs" tarnu
ctest --test-dir build-tsan --output-on-failure -R 'integration\.(frame|load|fault)_test'

bash fuzz/run.sh 5
