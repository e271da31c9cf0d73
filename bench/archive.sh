#!/usr/bin/env bash
# Folder archives next to Info-ZIP's `zip -r -5`, in MiB/s of input:
#   mixed        a ~300 MiB folder copied from /usr (headers, programs, manual pages that are
#                gzip files already) plus random bytes (20 MiB in all with QUICK=1)
#   mixed_bytes  the size of that folder's archive
#   big          one 2 GiB file of text and random bytes in turn (64 MiB with QUICK=1), once
# then idle and peak memory, the peak covering the large file. Every archive is written to a
# file in the temporary folder; the input is read once before timing, so all work from the
# page cache.
#
#   bench/archive.sh [NEW_BINARY] [OLD_BINARY]      (output format: bench/common.sh)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_setup archive "zip curl time" "$@"

mkdir -p "$share/mixed" "$share/big"
say "building the folders..."
python3 - "$share" "$(pick 300 20)" "$(pick 2048 64)" <<'PY'
import os, random, shutil, sys
share, mixed_mib, big_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mixed = os.path.join(share, "mixed")
for src, name, share_of_total in (("/usr/include", "include", 0.4), ("/usr/bin", "bin", 0.33),
                                  ("/usr/share/man", "man", 0.13)):
    total, budget = 0, share_of_total * (mixed_mib << 20)
    for dirpath, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(dirpath, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
            if total + size > budget:
                continue
            out = os.path.join(mixed, name, os.path.relpath(p, src))
            os.makedirs(os.path.dirname(out), exist_ok=True)
            shutil.copyfile(p, out)
            total += size
os.makedirs(os.path.join(mixed, "random"))
r = random.Random(1)
for i in range(4):
    with open(os.path.join(mixed, "random", f"r{i}.bin"), "wb") as f:
        f.write(r.randbytes(int(0.0325 * mixed_mib * (1 << 20))))
# The large file: text and random bytes in turn, so the compressor has real work all along.
text = b"".join(b"line %d of a large file with words in it\n" % i for i in range(24000))
block = text[:1 << 20] + r.randbytes(1 << 20)
with open(os.path.join(share, "big", "large.bin"), "wb") as f:
    for _ in range(big_mib // 2):
        f.write(block)
PY
mixed_bytes=$(du -sb "$share/mixed" | cut -f1)
big_bytes=$(stat -c %s "$share/big/large.bin")
say "mixed folder: $(find "$share/mixed" -type f | wc -l) files, $((mixed_bytes >> 20)) MiB"
find "$share" -type f -print0 | xargs -0 cat >/dev/null

serve_tarnus "$share"
others=(zip)

pack() { # NAME FOLDER
    rm -f "$work/$1.zip"
    case $1 in
    tarnu*) curl -sSf -o "$work/$1.zip" "http://127.0.0.1:${port[$1]}/zip?zipPath=/$2" ;;
    zip) (cd "$share" && peak_of zip zip -q -r -5 "$work/$1.zip" "$2") ;;
    esac
}
packed() { # NAME FOLDER BYTES
    mib_per_s "$3" pack "$1" "$2"
}
archive_bytes() { # NAME: the size of the last archive NAME made
    stat -c %s "$work/$1.zip"
}

measure_all mixed MiB/s packed mixed "$mixed_bytes"
rounds=1 measure_all mixed_bytes bytes archive_bytes
rounds=1 measure_all big MiB/s packed big "$big_bytes"
report_memory
