#!/usr/bin/env bash
# Listings per second, side by side with Caddy's file_server browse (encode gzip), on loopback:
# a 10-entry and a 10,000-entry folder, each with and without gzip.
#
#   bench/listing.sh [path/to/tarnu] [seconds per run]
#
# Needs wrk and caddy. Both servers serve the same temporary folder; each run uses the same
# wrk settings. Everything listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarnu}
seconds=${2:-8}
threads=${WRK_THREADS:-1}
connections=${WRK_CONNECTIONS:-8}

for tool in wrk caddy curl; do
    command -v "$tool" >/dev/null || { echo "listing.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "listing.sh: no server binary at $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/tarnu-bench-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] && { echo "kept $work"; return; }
    rm -rf "$work"
}
trap cleanup EXIT

share=$work/share
mkdir -p "$share/small" "$share/large"
for i in $(seq 1 8); do head -c $((i * 1000)) /dev/zero > "$share/small/file $i.txt"; done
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

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
    for _ in $(seq 1 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    echo "listing.sh: nothing answers on port $1" >&2
    exit 1
}

tarnu_port=$(free_port)
"$bin" -h 127.0.0.1 -p "$tarnu_port" "$share" >"$work/tarnu.out" 2>"$work/tarnu.err" &
pids+=($!)

caddy_port=$(free_port)
cat >"$work/Caddyfile" <<CADDY
{
    admin off
    auto_https off
}
http://127.0.0.1:$caddy_port {
    bind 127.0.0.1
    root * $share
    encode gzip
    file_server browse
}
CADDY
XDG_DATA_HOME=$work/caddy-data XDG_CONFIG_HOME=$work/caddy-config HOME=$work \
    caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.out" 2>"$work/caddy.err" &
pids+=($!)

wait_for "$tarnu_port"
wait_for "$caddy_port"

# One wrk run; prints requests per second.
rate() {
    local url=$1 encoding=$2
    local args=(-t "$threads" -c "$connections" -d "${seconds}s")
    [ -n "$encoding" ] && args+=(-H "Accept-Encoding: $encoding")
    wrk "${args[@]}" "$url" | awk '/^Requests\/sec/ { printf "%.1f", $2 }'
}

# Bytes of one response, as sent.
size() {
    local url=$1 encoding=$2
    if [ -n "$encoding" ]; then
        curl -s -H "Accept-Encoding: $encoding" -o /dev/null -w '%{size_download}' "$url"
    else
        curl -s -o /dev/null -w '%{size_download}' "$url"
    fi
}

printf '%-8s %-6s %14s %14s %12s %12s\n' folder gzip "tarnu req/s" "caddy req/s" "tarnu bytes" "caddy bytes"
for folder in small large; do
    for encoding in "" gzip; do
        t_url="http://127.0.0.1:$tarnu_port/$folder/"
        c_url="http://127.0.0.1:$caddy_port/$folder/"
        t_rate=$(rate "$t_url" "$encoding")
        c_rate=$(rate "$c_url" "$encoding")
        printf '%-8s %-6s %14s %14s %12s %12s\n' "$folder" "${encoding:-no}" "$t_rate" "$c_rate" \
            "$(size "$t_url" "$encoding")" "$(size "$c_url" "$encoding")"
    done
done
