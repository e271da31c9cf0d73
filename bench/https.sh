#!/usr/bin/env bash
# File delivery over HTTPS next to nginx, both with one self-signed certificate (P-256) and
# TLS 1.2 and 1.3, serving one generated folder on loopback:
#   rps_1k     requests per second for a 1 KiB file (wrk -t2 -c64, keep-alive)
#   download   MiB/s of one download of a large file (curl, the certificate trusted)
# then idle and peak memory. The large file (1 GiB; 64 MiB with QUICK=1) is sparse, so the disk
# is not measured. nginx has two worker processes and its defaults for TLS (16 KiB records).
#
#   bench/https.sh [NEW_BINARY] [OLD_BINARY]        (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup https "wrk curl nginx openssl time" "$@"

if [ -n "$tarnu_old" ] && ! "$tarnu_old" -help 2>&1 | grep -q -e '-tls-cert'; then
    say "the old build serves no HTTPS: measuring without it"
    tarnu_old=""
fi

head -c 1024 /dev/urandom >"$share/small.bin"
big_bytes=$(($(pick 1024 64) << 20))
truncate -s "$big_bytes" "$share/big.bin"
# Read once now, so that the first server measured does not pay for filling the page cache.
cat "$share/big.bin" >/dev/null

cert=$work/cert.pem key=$work/key.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$key" -out "$cert" 2>/dev/null

tarnu_args=(-tls-cert "$cert" -tls-key "$key")
serve_tarnus "$share"
nginx_listen=ssl
serve_nginx "$share" \
    "ssl_certificate $cert; ssl_certificate_key $key; ssl_protocols TLSv1.2 TLSv1.3;"

rps() { # NAME PATH
    wrk_rps "https://127.0.0.1:${port[$1]}$2" -t2 -c64
}
download() { # NAME: MiB/s of one download of the large file
    mib_per_s "$big_bytes" \
        curl -sf --cacert "$cert" -o /dev/null "https://127.0.0.1:${port[$1]}/big.bin"
}

measure_all rps_1k req/s rps /small.bin
measure_all download MiB/s download
report_memory
