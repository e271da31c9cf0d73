#!/usr/bin/env bash
# Accounts: requests per second for a 1 KiB file with accounts on (-auth, every request
# carrying its Basic credentials, as a browser sends them) next to the same build without
# accounts (`tarnu-open`), wrk -t2 -c64 on loopback; then idle and peak memory.
#
#   bench/auth.sh [NEW_BINARY]        (output format: bench/common.sh; no previous build: one
#                                      without -auth would not start)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup auth "wrk mkpasswd" "${1:-}"

head -c 1024 /dev/urandom >"$share/small.bin"
password="bench pass word"
printf 'bench:%s\n' "$(printf '%s' "$password" | mkpasswd -m yescrypt -s)" >"$work/accounts"
authorization="Basic $(printf 'bench:%s' "$password" | base64 -w0)"

next_port=$(free_port)
serve tarnu "$tarnu_new" -h 127.0.0.1 -p "$next_port" -auth "$work/accounts" "$share"
next_port=$(free_port)
serve tarnu-open "$tarnu_new" -h 127.0.0.1 -p "$next_port" "$share"

rps() { # NAME PATH
    wrk_rps "http://127.0.0.1:${port[$1]}$2" -t2 -c64 -H "Authorization: $authorization"
}
# wrk counts a 401 as a failed request, so a wrong header fails the run rather than measuring
# refusals.
measure_all rps_1k req/s rps /small.bin
report_memory
