#!/usr/bin/env bash
# Upload throughput: a file (1 GiB by default) posted to tarnu with curl, against dd writing the
# same bytes to the same disk; and tarnu's peak resident memory over the uploads.
#
#   bench/upload.sh [path/to/tarnu]        environment: SIZE_MIB (1024), RUNS (3), OUT (bench/out)
#
# Each run is timed twice: until the writer is done (the bytes may still sit in the page cache),
# and until they are on the disk (dd conv=fsync; the upload followed by an fsync of the file).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${TARNU_BIN:-$here/build/tarnu}}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
out=${OUT:-$here/bench/out}
port=${PORT:-$((20000 + RANDOM % 20000))}

mkdir -p "$out/share"
src=$out/upload-source.bin
if [ "$(stat -c %s "$src" 2>/dev/null || echo 0)" != $((size_mib << 20)) ]; then
    echo "making a ${size_mib} MiB source file of random bytes..."
    head -c $((size_mib << 20)) /dev/urandom >"$src"
fi
cat "$src" >/dev/null # into the page cache, so both writers read it alike

now() { date +%s.%N; }
mibps() { awk -v n="$size_mib" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", n / (b - a) }'; }

"$bin" -p "$port" "$out/share" >/dev/null 2>"$out/upload-server.log" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out/share/dd.bin" "$out/share/up.bin"' EXIT
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done

printf '%-6s %12s %12s %12s %12s\n' run "dd MiB/s" "tarnu MiB/s" "dd+fsync" "tarnu+fsync"
best_dd=0 best_up=0 best_ddf=0 best_upf=0
for run in $(seq "$runs"); do
    rm -f "$out/share/dd.bin" "$out/share/up.bin"
    sync "$out/share"
    t0=$(now)
    dd if="$src" of="$out/share/dd.bin" bs=1M status=none
    t1=$(now)
    sync "$out/share/dd.bin"
    t2=$(now)
    rm -f "$out/share/dd.bin"
    sync "$out/share"

    t3=$(now)
    code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'tarnu-path: %2Fup.bin' \
        -F "file=@$src;filename=up.bin" "http://127.0.0.1:$port/post")
    t4=$(now)
    sync "$out/share/up.bin"
    t5=$(now)
    [ "$code" = 200 ] || { echo "upload answered $code" >&2; exit 1; }
    cmp -s "$src" "$out/share/up.bin" || { echo "uploaded file differs" >&2; exit 1; }

    dd_rate=$(mibps "$t0" "$t1") up_rate=$(mibps "$t3" "$t4")
    ddf_rate=$(mibps "$t0" "$t2") upf_rate=$(mibps "$t3" "$t5")
    printf '%-6s %12s %12s %12s %12s\n' "$run" "$dd_rate" "$up_rate" "$ddf_rate" "$upf_rate"
    best_dd=$((dd_rate > best_dd ? dd_rate : best_dd)) best_up=$((up_rate > best_up ? up_rate : best_up))
    best_ddf=$((ddf_rate > best_ddf ? ddf_rate : best_ddf)) best_upf=$((upf_rate > best_upf ? upf_rate : best_upf))
done

hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server/status")
echo
awk -v a="$best_up" -v b="$best_dd" 'BEGIN { printf "best, writer done:  tarnu %d MiB/s, dd %d MiB/s, ratio %.2f\n", a, b, a / b }'
awk -v a="$best_upf" -v b="$best_ddf" 'BEGIN { printf "best, on the disk:  tarnu %d MiB/s, dd %d MiB/s, ratio %.2f\n", a, b, a / b }'
echo "tarnu peak RSS: $((hwm_kib / 1024)) MiB ($hwm_kib KiB)"
