#!/usr/bin/env bash
# Sets up what is missing and runs every test through the CMake workflow presets, each of which
# configures, builds (warnings as errors) and tests one build:
#   check  the release build: every test, whatever its label (units, integration, page, ...)
#   asan   units and integration under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   the concurrency tests under ThreadSanitizer
#   fuzz   every fuzzing harness for a few seconds, so that they stay built and working
# Then it runs the README's first command as a user would (scripts/run.sh, which builds the
# release preset) on a free port and a temporary folder, fetches a file and the listing, and
# stops it.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/setup.sh --test

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
for workflow in check asan tsan fuzz; do
  echo "== workflow $workflow"
  cmake --workflow --preset "$workflow"
done

echo "== first command"
python3 tests/first_command.py
