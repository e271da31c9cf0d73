#!/usr/bin/env bash
# Folder archives: input MB/s of a ~300 MB mixed folder through the zip route, next to Info-ZIP's
# `zip -r -5` on the same folder in the same run; then the server's peak memory (VmHWM) while it
# packs a folder holding one 2 GiB file.
#
#   bench/zip.sh [path/to/tarnu] [runs]
#
# Needs zip, curl and python3. The mixed folder is copied from /usr (headers, programs, manual
# pages, which are gzip files already) plus 40 MB of random bytes; all of it is read once before
# timing, so both tools work from the page cache. Info-ZIP writes its archive to a file, as it is
# used; the server's archive goes through curl to /dev/null. Besides wall time, the CPU time
# of each side is shown (the server's from /proc, zip's from its rusage), which says more on
# a busy machine. KEEP=1 keeps the folders; BIG_GIB sets the size of the large file (default 2;
# 0 leaves that part out).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarnu}
runs=${2:-3}
big_gib=${BIG_GIB:-2}

for tool in zip curl python3; do
    command -v "$tool" >/dev/null || { echo "zip.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "zip.sh: no server binary at $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/tarnu-bench-zip-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
    [ -n "${KEEP:-}" ] && { echo "kept $work"; return; }
    rm -rf "$work"
}
trap cleanup EXIT

share=$work/share
mkdir -p "$share/mixed" "$share/big"
echo "building the mixed folder..."
python3 - "$share/mixed" <<'PY'
import os, random, shutil, sys
dst = sys.argv[1]
plan = [("/usr/include", "include", 120e6), ("/usr/bin", "bin", 100e6),
        ("/usr/share/man", "man", 40e6)]
for src, name, budget in plan:
    total = 0
    for dirpath, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(dirpath, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
            if total + size > budget:
                continue
            out = os.path.join(dst, name, os.path.relpath(p, src))
            os.makedirs(os.path.dirname(out), exist_ok=True)
            shutil.copyfile(p, out)
            total += size
os.makedirs(os.path.join(dst, "random"))
r = random.Random(1)
for i in range(4):
    with open(os.path.join(dst, "random", f"r{i}.bin"), "wb") as f:
        f.write(r.randbytes(10_000_000))
PY
input_bytes=$(du -sb "$share/mixed" | cut -f1)
files=$(find "$share/mixed" -type f | wc -l)
find "$share/mixed" -type f -print0 | xargs -0 cat > /dev/null

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_server() {
    port=$(free_port)
    "$bin" -p "$port" "$share" > /dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/zip?zipPath=/big" && return 0
        sleep 0.1
    done
    echo "zip.sh: nothing answers on port $port" >&2
    exit 1
}

stop_server() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

seconds() { # runs the command, prints its wall time in seconds
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    python3 -c "print(f'{$t1 - $t0:.3f}')"
}

server_cpu() { # user + system seconds the server has used so far
    python3 -c "import os; f = open('/proc/$pid/stat').read().rsplit(')', 1)[1].split();
print((int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK'))"
}

zip_run() { # runs Info-ZIP on the mixed folder; prints wall and CPU seconds
    (cd "$share" && python3 - "$work/out.zip" <<'PY'
import os, resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(["zip", "-q", "-r", "-5", sys.argv[1], "mixed"], check=True)
wall = time.monotonic() - t
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {r.ru_utime + r.ru_stime:.2f}")
os.remove(sys.argv[1])
PY
)
}

rate() { python3 -c "print(f'{$input_bytes / $1 / 1e6:.1f}')"; }

start_server
echo "mixed folder: $files files, $((input_bytes / 1000000)) MB"
printf "%-5s %10s %10s %10s   %10s %10s %10s\n" run "tarnu s" "MB/s" "cpu s" "zip -5 s" "MB/s" "cpu s"
best_t=999999
best_z=999999
for run in $(seq 1 "$runs"); do
    c0=$(server_cpu)
    t=$(seconds curl -s -o /dev/null "http://127.0.0.1:$port/zip?zipPath=/mixed")
    c1=$(server_cpu)
    read -r z zc < <(zip_run)
    printf "%-5s %10s %10s %10s   %10s %10s %10s\n" "$run" "$t" "$(rate "$t")" \
        "$(python3 -c "print(f'{$c1 - $c0:.2f}')")" "$z" "$(rate "$z")" "$zc"
    best_t=$(python3 -c "print(min($best_t, $t))")
    best_z=$(python3 -c "print(min($best_z, $z))")
done
out_bytes=$(curl -s "http://127.0.0.1:$port/zip?zipPath=/mixed" | wc -c)
(cd "$share" && zip -q -r -5 "$work/out.zip" mixed)
zip_bytes=$(stat -c %s "$work/out.zip")
rm -f "$work/out.zip"
echo "archive sizes: tarnu $out_bytes bytes, zip -5 $zip_bytes bytes"
echo "best of $runs: tarnu $(rate "$best_t") MB/s, zip -5 $(rate "$best_z") MB/s," \
     "ratio $(python3 -c "print(f'{$best_z / $best_t:.2f}')")"
stop_server

[ "$big_gib" -gt 0 ] || exit 0
echo "building a folder with one ${big_gib} GiB file..."
rm -rf "$share/mixed" # room for the large file
python3 - "$share/big/large.bin" "$big_gib" <<'PY'
import random, sys
# Text and random bytes in turn, so the compressor has real work all along.
r = random.Random(2)
text = b"".join(b"line %d of a large file with words in it\n" % i for i in range(24000))
block = text[:1 << 20] + r.randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2]) * 512):
        f.write(block)
PY
start_server
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"; }
idle_kib=$(hwm)
t=$(seconds curl -s -o /dev/null "http://127.0.0.1:$port/zip?zipPath=/big")
peak_kib=$(hwm)
echo "${big_gib} GiB file packed in $t s;" \
     "server peak RSS (VmHWM): idle $((idle_kib / 1024)) MiB, after packing $((peak_kib / 1024)) MiB"
stop_server
