#!/usr/bin/env bash
# Runs one built libFuzzer harness for a fixed time and prints one row of the table fuzz/run.sh
# shows (harness, seconds, runs, coverage, corpus size, result):
#   fuzz/harness.sh BUILD NAME [SECONDS]     SECONDS defaults to $FUZZ_SECONDS, else 5
# Seeds are read from fuzz/corpus/NAME/; new inputs that reach new code collect in
# BUILD/fuzz-corpus/NAME/. A failed property or a crash prints its report, leaves the input in
# BUILD/fuzz-artifacts/ and makes the script fail. The build's tests (label fuzz) run this.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
name="$2"
seconds="${3:-${FUZZ_SECONDS:-5}}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$build/fuzz-corpus/$name"
seeds="$repo/fuzz/corpus/$name"
log="$build/fuzz-logs/$name.log"
mkdir -p "$work" "$seeds" "$build/fuzz-artifacts" "$build/fuzz-logs"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-")
[[ -f "$repo/fuzz/$name.dict" ]] && args+=(-dict="$repo/fuzz/$name.dict")
result=ok
if ! "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
  result=FAILED
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
corpus=$(find "$work" -type f | wc -l)
printf '%-12s %8s %12s %8s %8s  %s\n' "$name" "$seconds" "${runs:-?}" "${cov:-?}" "$corpus" "$result"
if [[ $result != ok ]]; then
  grep -B2 -A40 -E 'property failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | head -80 >&2 || tail -40 "$log" >&2
  echo "fuzz: finding in $name; input in $build/fuzz-artifacts/" >&2
  exit 1
fi
