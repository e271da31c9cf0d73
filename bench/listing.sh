#!/usr/bin/env bash
# Listings per second next to Caddy's file_server browse (encode gzip), on loopback: a 10-entry
# and a 10,000-entry folder, each plain and with gzip (wrk, 1 thread and 8 connections unless
# WRK_THREADS and WRK_CONNECTIONS say otherwise); then the bytes of the large page as sent, and
# idle and peak memory.
#
#   bench/listing.sh [NEW_BINARY] [OLD_BINARY]      (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup listing "wrk curl caddy" "$@"

mkdir -p "$share/small" "$share/large"
for i in $(seq 1 8); do head -c $((i * 1000)) /dev/zero >"$share/small/file $i.txt"; done
mkdir "$share/small/sub one" "$share/small/sub two"
python3 - "$share/large" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    if i % 10 == 0:
        os.mkdir(os.path.join(root, f"folder {i:05}"))
    else:
        with open(os.path.join(root, f"Entry {i:05} file.dat"), "wb") as f:
            f.truncate(i * 37)
PY

serve_caddy() { # SHARE
    next_port=$(free_port)
    cat >"$work/Caddyfile" <<EOF
{
    admin off
    auto_https off
}
http://127.0.0.1:$next_port {
    bind 127.0.0.1
    root * $1
    encode gzip
    file_server browse
}
EOF
    XDG_DATA_HOME=$work/caddy-data XDG_CONFIG_HOME=$work/caddy-config HOME=$work \
        serve caddy caddy run --config "$work/Caddyfile" --adapter caddyfile
}

serve_tarnus "$share"
serve_caddy "$share"

lists() { # NAME FOLDER ENCODING
    wrk_rps "http://127.0.0.1:${port[$1]}/$2/" -t"${WRK_THREADS:-1}" -c"${WRK_CONNECTIONS:-8}" --timeout 30s \
        -H "Accept-Encoding: $3"
}
page_bytes() { # NAME FOLDER ENCODING
    curl -sSf -H "Accept-Encoding: $3" -o /dev/null -w '%{size_download}' "http://127.0.0.1:${port[$1]}/$2/"
}

measure_all lists_10 lists/s lists small identity
measure_all lists_10_gzip lists/s lists small gzip
measure_all lists_10k lists/s lists large identity
measure_all lists_10k_gzip lists/s lists large gzip
rounds=1 measure_all page_10k bytes page_bytes large identity
rounds=1 measure_all page_10k_gzip bytes page_bytes large gzip
report_memory
