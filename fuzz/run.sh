#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset: clang++, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each one for a fixed time, one after the other:
#   fuzz/run.sh              5 s each
#   fuzz/run.sh 60           60 s each
#   fuzz/run.sh 60 url path  only the harnesses named
# Each harness runs through fuzz/harness.sh (seeds, corpus, artifacts: see there); a finding
# makes the script fail after the other harnesses have run. FUZZ_BUILD chooses the build folder
# (default build-fuzz, the preset's). `ctest --preset fuzz` runs the same harnesses as tests.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-5}"
(($#)) && shift
build="${FUZZ_BUILD:-$repo/build-fuzz}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ is missing (Debian: clang libclang-rt-14-dev libfuzzer-14-dev)" >&2
  exit 1
fi
(cd "$repo" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" --target fuzzers

if (($#)); then
  names=("$@")
else
  mapfile -t names < "$build/fuzz_harnesses.txt"
fi

failed=()
printf '%-12s %8s %12s %8s %8s  %s\n' harness seconds runs cov corpus result
for name in "${names[@]}"; do
  bash "$repo/fuzz/harness.sh" "$build" "$name" "$seconds" || failed+=("$name")
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; inputs in $build/fuzz-artifacts/" >&2
  exit 1
fi
