#!/usr/bin/env bash
# File delivery against nginx, side by side in one run, on loopback.
#
#   bench/files.sh [path/to/tarnu]      (default: build/tarnu)
#
# Serves one generated folder with both servers and measures, alternating between them,
# median of 3 rounds each:
#   - requests per second for a 1 KiB and a 256 KiB file (wrk -t2 -c64, 10 s per run),
#   - throughput of one 1 GiB download (curl; the file is sparse, so the disk is not measured),
#   - tarnu's peak resident memory (VmHWM) over the whole run.
# Needs wrk, curl and nginx. Both servers get two worker threads/processes.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tarnu="$(realpath "${1:-$here/../build/tarnu}")"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
for tool in wrk curl nginx; do
    command -v "$tool" >/dev/null || { echo "files.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$tarnu" ] || { echo "files.sh: no tarnu binary at $tarnu" >&2; exit 1; }

work="$(mktemp -d /tmp/tarnu-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The folder: a 1 KiB file, a 256 KiB file and a sparse 1 GiB file.
share="$work/share"
mkdir -p "$share"
head -c 1024 /dev/urandom >"$share/small.bin"
head -c $((256 * 1024)) /dev/urandom >"$share/medium.bin"
truncate -s 1G "$share/big.bin"
chmod -R a+rX "$share"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/small.bin" && return 0
        sleep 0.1
    done
    echo "files.sh: nothing answers on port $1" >&2
    exit 1
}

# tarnu
tarnu_port="$(free_port)"
"$tarnu" -p "$tarnu_port" "$share" >/dev/null 2>"$work/tarnu.log" &
tarnu_pid=$!
pids+=("$tarnu_pid")

# nginx, configured in the temporary folder, on loopback only.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $share;
    }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)

wait_port "$tarnu_port"
wait_port "$nginx_port"

rps() { # port path
    wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ { print $2 }'
}
download() { # port path -> bytes per second
    curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$1$2"
}
median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

declare -A results
for path in /small.bin /medium.bin; do
    t=() n=()
    for round in $(seq "$rounds"); do
        t+=("$(rps "$tarnu_port" "$path")")
        n+=("$(rps "$nginx_port" "$path")")
        echo "  $path round $round: tarnu ${t[-1]} req/s, nginx ${n[-1]} req/s" >&2
    done
    results["$path tarnu"]="$(printf '%s\n' "${t[@]}" | median)"
    results["$path nginx"]="$(printf '%s\n' "${n[@]}" | median)"
done
t=() n=()
for round in $(seq "$rounds"); do
    t+=("$(download "$tarnu_port" /big.bin)")
    n+=("$(download "$nginx_port" /big.bin)")
    echo "  /big.bin round $round: tarnu ${t[-1]} B/s, nginx ${n[-1]} B/s" >&2
done
big_tarnu="$(printf '%s\n' "${t[@]}" | median)"
big_nginx="$(printf '%s\n' "${n[@]}" | median)"
peak_kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$tarnu_pid/status")"

echo
printf '%-28s %14s %14s %7s\n' "" tarnu nginx ratio
for path in /small.bin /medium.bin; do
    label="req/s ${path#/}"
    printf '%-28s %14.0f %14.0f %7s\n' "$label" "${results[$path tarnu]}" "${results[$path nginx]}" \
        "$(ratio "${results[$path tarnu]}" "${results[$path nginx]}")"
done
printf '%-28s %14.0f %14.0f %7s\n' "MiB/s 1 GiB download" \
    "$(awk -v b="$big_tarnu" 'BEGIN { print b / 1048576 }')" \
    "$(awk -v b="$big_nginx" 'BEGIN { print b / 1048576 }')" "$(ratio "$big_tarnu" "$big_nginx")"
printf '%-28s %14s\n' "tarnu peak RSS (MiB)" "$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
echo "targets: small req/s >= 0.80, large throughput >= 0.90, RSS < 32 MiB"
if [ -s "$work/tarnu.log" ]; then
    echo "tarnu log:" >&2
    head -20 "$work/tarnu.log" >&2
fi
