#!/usr/bin/env bash
# File delivery next to nginx and lighttpd, all serving one generated folder on loopback:
#   rps_1k, rps_256k      requests per second for a 1 KiB and a 256 KiB file (wrk -t2 -c64)
#   stream_1, streams_4   MiB/s of one download of a large file, and of four at once (curl)
# then idle and peak memory. The large file (1 GiB; 64 MiB with QUICK=1) is sparse, so the disk
# is not measured. nginx has two worker processes; lighttpd has one, as it is built to run.
#
#   bench/files.sh [NEW_BINARY] [OLD_BINARY]        (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup files "wrk curl nginx lighttpd time" "$@"

head -c 1024 /dev/urandom >"$share/small.bin"
head -c $((256 << 10)) /dev/urandom >"$share/medium.bin"
big_bytes=$(($(pick 1024 64) << 20))
truncate -s "$big_bytes" "$share/big.bin"
# Read once now, so that the first server measured does not pay for filling the page cache.
cat "$share/big.bin" >/dev/null

serve_lighttpd() { # SHARE
    next_port=$(free_port)
    cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$1"
server.bind = "127.0.0.1"
server.port = $next_port
server.max-keep-alive-requests = 65535
server.max-fds = 4096
mimetype.assign = ("" => "application/octet-stream")
EOF
    serve lighttpd lighttpd -D -f "$work/lighttpd.conf"
}

serve_tarnus "$share"
serve_nginx "$share"
serve_lighttpd "$share"

rps() { # NAME PATH
    wrk_rps "http://127.0.0.1:${port[$1]}$2" -t2 -c64
}
fetch_at_once() { # COUNT URL
    local i fetches=()
    for ((i = 0; i < $1; i++)); do curl -sf -o /dev/null "$2" & fetches+=($!); done
    for i in "${fetches[@]}"; do wait "$i"; done
}
downloads() { # NAME COUNT: MiB/s of COUNT downloads of the large file at once
    mib_per_s $(($2 * big_bytes)) fetch_at_once "$2" "http://127.0.0.1:${port[$1]}/big.bin"
}

measure_all rps_1k req/s rps /small.bin
measure_all rps_256k req/s rps /medium.bin
measure_all stream_1 MiB/s downloads 1
measure_all streams_4 MiB/s downloads 4
report_memory
