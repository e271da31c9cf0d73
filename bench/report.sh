#!/usr/bin/env bash
# One benchmark report: runs the scenarios one after the other against this build and, if
# given, a previous one, then prints bench/report.py's tables of their RESULT lines.
#
#   bench/report.sh [NEW_BINARY] [OLD_BINARY]      (or TARNU_BIN and TARNU_OLD_BIN)
#
# Environment: ONLY="files upload" runs some scenarios alone (default: files listing upload
# archive auth); OUT (bench/out/report) keeps each scenario's whole output, which
# `python3 bench/report.py bench/out/report/*.log` reads again; QUICK=1 and the rest as in
# bench/common.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${OUT:-$here/out/report}"
mkdir -p "$out"
logs=() failed=()
for scenario in ${ONLY:-files listing upload archive https auth guessing dav}; do
    log="$out/$scenario.log"
    echo "== $scenario (output in $log)" >&2
    start=$SECONDS
    bash "$here/$scenario.sh" "$@" >"$log" 2>&1 || { failed+=("$scenario"); tail -5 "$log" >&2; }
    echo "   done in $((SECONDS - start)) s" >&2
    logs+=("$log")
done
echo
python3 "$here/report.py" "${logs[@]}"
[ ${#failed[@]} = 0 ] || { echo "failed: ${failed[*]} (see $out)" >&2; exit 1; }
