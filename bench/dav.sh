#!/usr/bin/env bash
# WebDAV next to Apache httpd's mod_dav_fs and nginx's dav_methods with the dav-ext module, on
# loopback: PROPFIND Depth 1 per second of a 10-entry and a 10,000-entry folder (wrk, 1 thread
# and 8 connections unless WRK_THREADS and WRK_CONNECTIONS say otherwise); seconds of an
# `rclone sync` of a mixed folder (1,000 small files and one 1 GiB file) up into the share and
# down out of it; then the peak memory of this build while 10 clients that read nothing each
# wait on a PROPFIND of a 100,000-entry folder, and idle and peak memory of every server.
#
#   bench/dav.sh [NEW_BINARY] [OLD_BINARY]      (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup dav "wrk curl rclone apache2 nginx" "$@"
[ -e /usr/lib/nginx/modules/ngx_http_dav_ext_module.so ] ||
    die "missing tools; install them with: apt-get install libnginx-mod-http-dav-ext"

mkdir -p "$share/small" "$share/large" "$share/huge"
for i in $(seq 1 10); do head -c $((i * 100)) /dev/zero >"$share/small/file $i.txt"; done
python3 - "$share" "$(pick 100000 10000)" "$(pick 1000 100)" "$(pick 1024 16)" "$work/mixed" <<'PY'
import os, sys
share, huge, small, big_mib, mixed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
for folder, count in (("large", 10000), ("huge", huge)):
    for i in range(count):
        with open(os.path.join(share, folder, f"Entry {i:06} file.dat"), "wb") as f:
            f.truncate(i * 37)
os.makedirs(os.path.join(mixed, "small"))
for i in range(small):
    with open(os.path.join(mixed, "small", f"note {i:04}.txt"), "wb") as f:
        f.write(os.urandom(1 + i * 7 % 4000))
with open(os.path.join(mixed, "big.bin"), "wb") as f:
    block = os.urandom(1 << 20)
    for _ in range(big_mib):
        f.write(block)
PY
chmod -R a+rwX "$share"

serve_apache() { # SHARE
    local dir=$work/apache mods=/usr/lib/apache2/modules
    next_port=$(free_port)
    mkdir -p "$dir"
    chown www-data "$dir" 2>/dev/null || true
    cat >"$dir/httpd.conf" <<EOF
ServerRoot $dir
ServerName 127.0.0.1
Listen 127.0.0.1:$next_port
PidFile $dir/httpd.pid
ErrorLog $dir/error.log
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
$([ "$(id -u)" = 0 ] && echo "User www-data")
TypesConfig /etc/mime.types
DavLockDB $dir/davlock
KeepAliveTimeout 30
MaxKeepAliveRequests 0
DocumentRoot $1
<Directory $1>
    Dav On
    Require all granted
</Directory>
EOF
    serve apache apache2 -f "$dir/httpd.conf" -DFOREGROUND
}

serve_nginx_dav() { # SHARE
    local dir=$work/nginx
    next_port=$(free_port)
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
$([ "$(id -u)" = 0 ] && echo "user root root;")
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $dir/tmp/body;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$next_port;
        root $1;
        dav_methods PUT DELETE MKCOL COPY MOVE;
        dav_ext_methods PROPFIND OPTIONS;
        create_full_put_path on;
    }
}
EOF
    serve nginx nginx -p "$dir" -c "$dir/nginx.conf" -e stderr
}

serve_tarnus "$share"
serve_apache "$share"
serve_nginx_dav "$share"

cat >"$work/propfind.lua" <<'EOF'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
EOF
propfinds() { # NAME FOLDER
    wrk_rps "http://127.0.0.1:${port[$1]}/$2/" -t"${WRK_THREADS:-1}" -c"${WRK_CONNECTIONS:-8}" \
        --timeout 30s -s "$work/propfind.lua"
}
measure_all propfind_10 req/s propfinds small
measure_all propfind_10k req/s propfinds large

# The mixed folder into a fresh folder of the share and back out into a fresh local one, as
# MiB/s of the folder's bytes (so that a higher figure is better, as everywhere); each copy is
# checked against its source.
mixed_bytes=$(du -sb "$work/mixed" | cut -f1)
run=0
rclone_env() { # NAME
    export RCLONE_CONFIG_PEER_TYPE=webdav RCLONE_CONFIG_PEER_VENDOR=other
    export RCLONE_CONFIG_PEER_URL="http://127.0.0.1:${port[$1]}/"
}
sync_up() { # NAME
    rclone_env "$1"
    rm -rf "$share/up-$1"
    mib_per_s "$mixed_bytes" rclone --config /dev/null sync --transfers 4 "$work/mixed" "peer:up-$1"
    diff -r "$work/mixed" "$share/up-$1" >&2 || die "$1: the uploaded tree differs"
}
sync_down() { # NAME
    rclone_env "$1"
    run=$((run + 1))
    mib_per_s "$mixed_bytes" rclone --config /dev/null sync --transfers 4 "peer:up-$1" \
        "$work/down-$1-$run"
    diff -r "$work/mixed" "$work/down-$1-$run" >&2 || die "$1: the downloaded tree differs"
    rm -rf "$work/down-$1-$run"
}
measure_all rclone_sync_up MiB/s sync_up
measure_all rclone_sync_down MiB/s sync_down

# Ten clients ask for the huge folder and read nothing: the server may hold only a piece each.
stalled_peak() {
    python3 - "${port[tarnu]}" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
body = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
conns = []
for _ in range(10):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"PROPFIND /huge/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    conns.append(s)
time.sleep(5)  # a benchmark, not a test: the server fills what the sockets take, then waits
for s in conns:
    s.close()
PY
    awk '$1 == "VmHWM:" { printf "%.1f\n", $2 / 1024 }' "/proc/${pid[tarnu]}/status"
}
result stalled_propfind_100k_peak tarnu "$(stalled_peak)" MiB
report_memory

target_ratio "PROPFIND 10k" propfind_10k apache 2
target_ratio "PROPFIND 10k" propfind_10k nginx -
target_ratio "PROPFIND 10" propfind_10 apache -
target_ratio "PROPFIND 10" propfind_10 nginx -
target_time "rclone sync up" rclone_sync_up apache 0.8
target_time "rclone sync down" rclone_sync_down apache 0.8
target_most "peak memory, 10 stalled readers of a 100k PROPFIND" stalled_propfind_100k_peak 64
