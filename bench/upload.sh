#!/usr/bin/env bash
# Uploads: one file of random bytes (1 GiB; 64 MiB with QUICK=1) posted to tarnu as a multipart
# form, the same file sent to tarnu as one resumable upload (tarnu-resumable: PUT with
# "Upload-Complete: ?1", staged, then renamed into place), nginx receiving the same bytes by
# WebDAV PUT (dav_methods PUT), and dd writing them to the same disk as a reference, taking turns
# round by round. MiB/s until the writer is done (the bytes may still sit in the page cache);
# every copy is compared with the source after its run. Then the bytes that must be sent again
# after a connection cut in the middle of a resumable append (the offset the server reports
# then against the bytes that had left the client), idle and peak memory, and the targets.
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
# tarnu's resumable path (tarnu-resumable) takes its turn in the same rounds as the plain one.
others=(tarnu-resumable dd)

upload() { # NAME
    local target=$share/$1.bin url="http://127.0.0.1:${port[${1%-resumable}]:-}"
    rm -f "$target"
    # The whole file system's dirty pages, the previous writer's among them, go to the disk
    # first (sync with a folder alone would flush that folder's entry only): no writer runs
    # beside the write-back of the one before it.
    sync -f "$share"
    case $1 in
    tarnu-resumable) mib_per_s "$bytes" curl -sSf -T "$src" -H "Upload-Draft-Interop-Version: 10" \
        -H "Upload-Complete: ?1" -H "Expect:" "$url/$1.bin" ;;
    tarnu*) mib_per_s "$bytes" curl -sSf -H "tarnu-path: %2F$1.bin" -F "file=@$src;filename=$1.bin" "$url/post" ;;
    nginx) mib_per_s "$bytes" curl -sSf -T "$src" "$url/$1.bin" ;;
    dd) mib_per_s "$bytes" peak_of dd dd if="$src" of="$target" bs=1M status=none ;;
    esac
    cmp -s "$src" "$target" || die "$1: the uploaded file differs from the source"
}

measure_all upload MiB/s upload

resent_after_cut() { # NAME: bytes to send again after a cut half-way through one append
    python3 "$bench_root/bench/resumable_cut.py" "${port[$1]}" "$src" "$share/$1-cut.bin" \
        "$work/unacknowledged"
}

# The cut is the new build's alone.
servers_all=("${servers[@]}")
others=()
servers=(tarnu)
rounds=1 measure_all resent_after_cut bytes resent_after_cut
servers=("${servers_all[@]}")
others=(dd)
report_memory

target_ratio "resumable upload (tarnu-resumable) against the plain one" upload tarnu 0.9 tarnu-resumable
unacknowledged=$(cat "$work/unacknowledged")
target_most "resent after a cut half-way through an append ($unacknowledged bytes of it sent, none acknowledged)" \
    resent_after_cut "$unacknowledged"
target_ratio "plain upload" upload nginx -
