#!/usr/bin/env bash
# Sign-ins under a guessing burst: 300 wrong passwords sent at once from one loopback address
# while another address (signed in before) removes a file and downloads an archive, and a
# third signs in for the first time; the time each of those three takes, in milliseconds
# (bench/guessing.py). One round per contender: the burst's checks are what is measured, and a
# server that checks them all takes minutes.
#
#   bench/guessing.sh [NEW_BINARY] [OLD_BINARY]      (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup guessing "mkpasswd" "$@"

password="bench pass word"
printf 'bench:%s\n' "$(printf '%s' "$password" | mkpasswd -m yescrypt -s)" >"$work/accounts"
mkdir -p "$share/pack"
for i in $(seq 1 8); do head -c $((256 * 1024)) /dev/urandom >"$share/pack/p$i.bin"; done
tarnu_args=(-auth "$work/accounts")
serve_tarnus "$share"

for server in "${servers[@]}"; do
    echo victim >"$share/victim.txt"
    line=$(python3 "$bench_root/bench/guessing.py" "${port[$server]}" "$share" bench "$password")
    say "$server: $line"
    for field in rm_ms archive_ms signin_ms; do
        value=$(printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$field=//p")
        result "${field%_ms}_during_burst" "$server" "$value" ms
    done
    result checked_of_burst "$server" "$(printf '%s\n' "$line" | tr ' ' '\n' | sed -n 's/^checked=//p')" count
done
report_memory
