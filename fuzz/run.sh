#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang++, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each one for a fixed time, one after the other:
#   fuzz/run.sh              5 s each
#   fuzz/run.sh 60           60 s each
#   fuzz/run.sh 60 url path  only the harnesses named
# Seeds are read from fuzz/corpus/<harness>/; new inputs that reach new code collect in
# <build>/fuzz-corpus/<harness>/, so later runs start from there. A failed property or a crash
# prints its report, leaves the input in <build>/fuzz-artifacts/ and makes the script fail after
# the other harnesses have run. FUZZ_BUILD chooses the build folder (default build-fuzz).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-5}"
(($#)) && shift
build="${FUZZ_BUILD:-$repo/build-fuzz}"
jobs="${JOBS:-$(nproc)}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ is missing (Debian: clang libclang-rt-14-dev libfuzzer-14-dev)" >&2
  exit 1
fi
cmake -S "$repo" -B "$build" -G Ninja -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROWSER_TESTS=OFF >/dev/null
ninja -C "$build" -j"$jobs" fuzzers

if (($#)); then
  names=("$@")
else
  mapfile -t names < "$build/fuzz_harnesses.txt"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
printf '%-12s %8s %12s %8s %8s  %s\n' harness seconds runs cov corpus result
for name in "${names[@]}"; do
  work="$build/fuzz-corpus/$name"
  seeds="$repo/fuzz/corpus/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$seeds"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-")
  [[ -f "$repo/fuzz/$name.dict" ]] && args+=(-dict="$repo/fuzz/$name.dict")
  result=ok
  if ! "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    result=FAILED
    failed+=("$name")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  corpus=$(find "$work" -type f | wc -l)
  printf '%-12s %8s %12s %8s %8s  %s\n' "$name" "$seconds" "${runs:-?}" "${cov:-?}" "$corpus" "$result"
  if [[ $result != ok ]]; then
    grep -B2 -A40 -E 'property failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | head -80 >&2 || tail -40 "$log" >&2
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; inputs in $build/fuzz-artifacts/" >&2
  exit 1
fi
