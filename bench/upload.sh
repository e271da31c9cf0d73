#!/usr/bin/env bash
# Uploads: one file of random bytes (1 GiB; 64 MiB with QUICK=1) posted to tarnu as a multipart
# form, next to nginx receiving the same bytes by WebDAV PUT (dav_methods PUT), and dd writing
# them to the same disk as a reference. MiB/s until the writer is done (the bytes may still sit
# in the page cache); every copy is compared with the source after its run. Then tarnu's
# resumable path: the same file sent as one resumable upload (PUT with "Upload-Complete: ?1",
# the staging made durable every 16 MiB and at the end, then renamed into place), and the bytes
# that must be sent again after a connection cut in the middle of an append (the offset the
# server reports then against the bytes that had left the client). Then idle and peak memory.
#
#   bench/upload.sh [NEW_BINARY] [OLD_BINARY]       (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup upload "curl nginx time" "$@"

bytes=$(($(pick 1024 64) << 20))
src=$work/source.bin
head -c "$bytes" /dev/urandom >"$src" # now in the page cache, so every writer reads it alike

serve_tarnus "$share"
serve_nginx "$share" "dav_methods PUT; client_max_body_size 0; client_body_buffer_size 1m;"
others=(dd)

upload() { # NAME
    local target=$share/$1.bin url="http://127.0.0.1:${port[$1]:-}"
    rm -f "$target"
    sync "$share"
    case $1 in
    tarnu*) mib_per_s "$bytes" curl -sSf -H "tarnu-path: %2F$1.bin" -F "file=@$src;filename=$1.bin" "$url/post" ;;
    nginx) mib_per_s "$bytes" curl -sSf -T "$src" "$url/$1.bin" ;;
    dd) mib_per_s "$bytes" peak_of dd dd if="$src" of="$target" bs=1M status=none ;;
    esac
    cmp -s "$src" "$target" || die "$1: the uploaded file differs from the source"
}

measure_all upload MiB/s upload

resumable() { # NAME
    local target=$share/$1-resumable.bin url="http://127.0.0.1:${port[$1]:-}"
    rm -f "$target"
    sync "$share"
    mib_per_s "$bytes" curl -sSf -T "$src" -H "Upload-Draft-Interop-Version: 10" \
        -H "Upload-Complete: ?1" -H "Expect:" "$url/$1-resumable.bin"
    cmp -s "$src" "$target" || die "$1: the resumable upload differs from the source"
}

resent_after_cut() { # NAME: bytes to send again after a cut half-way through one append
    python3 "$bench_root/bench/resumable_cut.py" "${port[$1]}" "$src" "$share/$1-cut.bin"
}

# The resumable path is the new build's alone.
servers_all=("${servers[@]}")
others=()
servers=(tarnu)
measure_all resumable_upload MiB/s resumable
rounds=1 measure_all resent_after_cut bytes resent_after_cut
servers=("${servers_all[@]}")
others=(dd)
report_memory
