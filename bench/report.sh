#!/usr/bin/env bash
# One benchmark report: runs every comparison scenario in bench/ (each *.sh except this one
# and load.sh) against the same binary, one after the other in one run, watches the peak memory
# of the processes each scenario starts, and prints one table of ratios against the peers
# (nginx for files, Caddy for listings, dd for uploads, Info-ZIP's zip -5 for archives) with
# the targets, and one of peak memory.
#
#   bench/report.sh [path/to/tarnu]         (default: build/tarnu)
#
# Environment: ONLY="files upload" runs those scenarios alone; OUT (bench/out/report) keeps
# each scenario's full output; ARCHIVE_MIB (300) sizes the mixed folder of the archive
# scenario, which is built in here when bench/ has no zip*.sh or archive*.sh of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-${TARNU_BIN:-$here/build/tarnu}}")"
[ -x "$bin" ] || { echo "report.sh: no tarnu binary at $bin" >&2; exit 1; }
export REPORT_BIN="$bin" REPORT_HERE="$here"
exec python3 - "$@" <<'PY'
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

here = os.environ["REPORT_HERE"]
binary = os.environ["REPORT_BIN"]
out_dir = os.environ.get("OUT", os.path.join(here, "bench", "out", "report"))
os.makedirs(out_dir, exist_ok=True)
only = os.environ.get("ONLY", "").split()
WATCHED = ("tarnu", "nginx", "caddy", "zip", "dd", "curl")


# -- peak memory of a scenario's processes -------------------------------------------------------

def descendants_of(root):
    parent, comm = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1: stat.rindex(")")]
        parent[int(d)] = int(stat[stat.rindex(")") + 2:].split()[1])
        comm[int(d)] = name
    out = {}
    for pid in parent:
        p = pid
        while p > 1 and p != root:
            p = parent.get(p, 0)
        if p == root and pid != root:
            out[pid] = comm[pid]
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class PeakWatcher(threading.Thread):
    """Samples, 20 times a second, the summed VmRSS of each watched program the scenario runs."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root, self.peak, self.stop = root, {}, threading.Event()

    def run(self):
        while not self.stop.is_set():
            sums = {}
            for pid, name in descendants_of(self.root).items():
                if name in WATCHED:
                    sums[name] = sums.get(name, 0) + rss_kib(pid)
            for name, kib in sums.items():
                self.peak[name] = max(self.peak.get(name, 0), kib)
            time.sleep(0.05)


def run_scenario(name, argv, env=None):
    log_path = os.path.join(out_dir, name + ".log")
    print(f"== {name}: {' '.join(argv)} (output in {log_path})", file=sys.stderr, flush=True)
    started = time.time()
    with open(log_path, "w") as log:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, text=True,
                                env=dict(os.environ, **(env or {})))
        watcher = PeakWatcher(proc.pid)
        watcher.start()
        output = proc.stdout.read()
        proc.wait()
        watcher.stop.set()
        watcher.join()
        log.write("\n--- standard output ---\n" + output)
    took = time.time() - started
    status = "ok" if proc.returncode == 0 else f"exit {proc.returncode}"
    print(f"   {status} after {took:.0f} s", file=sys.stderr, flush=True)
    return output, watcher.peak, proc.returncode


# -- reading each scenario's own output ----------------------------------------------------------

NUM = r"([0-9]+(?:\.[0-9]+)?)"
rows = []      # scenario, measure, tarnu, peer, unit, ratio, target text, met
memory = []    # scenario, {program: peak KiB}, tarnu's own peak figure if printed


def add(scenario, measure, tarnu, peer, unit, target=None):
    ratio = tarnu / peer if peer else None
    met = None if target is None or ratio is None else ratio >= target
    rows.append((scenario, measure, tarnu, peer, unit, ratio,
                 f">= {target:.2f}" if target is not None else "", met))


def parse_files(out):
    before = len(rows)
    for m in re.finditer(rf"^req/s (\S+)\s+{NUM}\s+{NUM}", out, re.M):
        add("files", f"req/s {m.group(1)}", float(m.group(2)), float(m.group(3)), "req/s",
            0.8 if "small" in m.group(1) else None)
    m = re.search(rf"^MiB/s 1 GiB download\s+{NUM}\s+{NUM}", out, re.M)
    if m:
        add("files", "1 GiB download", float(m.group(1)), float(m.group(2)), "MiB/s", 0.9)
    return len(rows) > before


def parse_listing(out):
    found = False
    for m in re.finditer(rf"^(small|large)\s+(no|gzip)\s+{NUM}\s+{NUM}", out, re.M):
        folder = "10 entries" if m.group(1) == "small" else "10,000 entries"
        add("listing", f"{folder}, {'gzip' if m.group(2) == 'gzip' else 'plain'}",
            float(m.group(3)), float(m.group(4)), "lists/s", 1.0)
        found = True
    return found


def parse_upload(out):
    found = False
    for label, measure in (("writer done", "1 GiB upload"), ("on the disk", "1 GiB upload, fsync")):
        m = re.search(rf"best, {label}:\s+tarnu {NUM} MiB/s, dd {NUM} MiB/s", out)
        if m:
            add("upload", measure, float(m.group(1)), float(m.group(2)), "MiB/s", 0.8)
            found = True
    return found


def parse_generic(scenario, out):
    """Lines of a label and then tarnu's figure, the peer's figure and their ratio."""
    found = False
    for m in re.finditer(rf"^(\S.*?)\s+{NUM}\s+{NUM}\s+{NUM}\s*$", out, re.M):
        add(scenario, m.group(1).strip(), float(m.group(2)), float(m.group(3)), "")
        found = True
    return found


def own_peak(out):
    m = re.search(rf"tarnu peak RSS[^0-9]*{NUM}", out)
    return float(m.group(1)) if m else None


# -- the archive scenario, when bench/ has none ----------------------------------------------------

ARCHIVE = r'''
set -euo pipefail
bin="$1"; mib="${ARCHIVE_MIB:-300}"
work="$(mktemp -d /tmp/tarnu-report-XXXXXX)"; server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/share/mixed" "$work/share/huge"
python3 - "$work/share/mixed" "$mib" <<'MAKE'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(5)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randrange(2, 9)))
         for _ in range(5000)]
made = i = 0
while made < total:
    folder = os.path.join(root, f"d{i % 40:02}", f"s{i % 7}")
    os.makedirs(folder, exist_ok=True)
    kind = i % 4
    size = [2_000, 40_000, 600_000, 3_000_000][i % 4] + rnd.randrange(1000)
    if kind == 3:
        data = rnd.randbytes(size)          # photos, archives: incompressible
    else:
        data = b" ".join(rnd.choice(words) for _ in range(size // 5))[:size]
    with open(os.path.join(folder, f"f{i:05}.{['txt','log','csv','bin'][kind]}"), "wb") as f:
        f.write(data)
    made += len(data); i += 1
MAKE
truncate -s 2G "$work/share/huge/two-gib.bin"
input=$(du -sb --apparent-size "$work/share/mixed" | cut -f1)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" -p "$port" "$work/share" >/dev/null 2>"$work/tarnu.log" &
server=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
cat $(find "$work/share/mixed" -type f) >/dev/null   # both read from the page cache
now() { date +%s.%N; }
best_t=0 best_z=0
for run in 1 2 3; do
  t0=$(now); curl -sf -o /dev/null "http://127.0.0.1:$port/zip?zipPath=/mixed"; t1=$(now)
  (cd "$work/share" && zip -r -5 -q - mixed >/dev/null); t2=$(now)
  rt=$(awk -v b="$input" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.1f", b / 1048576 / (c - a) }')
  rz=$(awk -v b="$input" -v a="$t1" -v c="$t2" 'BEGIN { printf "%.1f", b / 1048576 / (c - a) }')
  echo "run $run: tarnu $rt MiB/s, zip -5 $rz MiB/s" >&2
  best_t=$(awk -v a="$best_t" -v b="$rt" 'BEGIN { print (b > a ? b : a) }')
  best_z=$(awk -v a="$best_z" -v b="$rz" 'BEGIN { print (b > a ? b : a) }')
done
hwm_before=$(awk '/^VmHWM:/ { print $2 }' /proc/$server/status)
curl -sf -o /dev/null "http://127.0.0.1:$port/zip?zipPath=/huge"
hwm_after=$(awk '/^VmHWM:/ { print $2 }' /proc/$server/status)
echo "archive of $((input >> 20)) MiB mixed folder (input MiB/s) $best_t $best_z"
echo "tarnu peak RSS before the 2 GiB file $hwm_before KiB, after $hwm_after KiB"
'''


def parse_archive(out):
    found = False
    m = re.search(rf"^archive of (\d+) MiB mixed folder \(input MiB/s\) {NUM} {NUM}", out, re.M)
    if m:
        add("archive", f"{m.group(1)} MiB mixed folder", float(m.group(2)), float(m.group(3)),
            "MiB/s in", 1.0)
        found = True
    m = re.search(r"after (\d+) KiB", out)
    if m:
        rows.append(("archive", "peak RSS, one 2 GiB file", int(m.group(1)) / 1024, None, "MiB",
                     None, "< 32", int(m.group(1)) < 32 * 1024))
    return found


def parse_zip(out):
    found = False
    m = re.search(rf"best of \d+: tarnu {NUM} MB/s, zip -5 {NUM} MB/s", out)
    if m:
        size = re.search(r"mixed folder: \d+ files, (\d+) MB", out)
        add("zip", f"{size.group(1) if size else '~300'} MB mixed folder", float(m.group(1)),
            float(m.group(2)), "MB/s in", 1.0)
        found = True
    m = re.search(r"after packing (\d+) MiB", out)
    if m:
        rows.append(("zip", "peak RSS, one 2 GiB file", float(m.group(1)), None, "MiB", None,
                     "< 32", int(m.group(1)) < 32))
        found = True
    return found


PARSERS = {"files": parse_files, "listing": parse_listing, "upload": parse_upload,
           "zip": parse_zip}

# -- run -------------------------------------------------------------------------------------------

scripts = sorted(p for p in glob.glob(os.path.join(here, "bench", "*.sh"))
                 if os.path.basename(p) not in ("report.sh", "load.sh"))
plan = [(os.path.basename(p)[:-3], ["bash", p, binary], None) for p in scripts]
if not any(re.match(r"(zip|archive)", name) for name, _, _ in plan):
    plan.append(("archive", ["bash", "-c", ARCHIVE, "archive", binary], None))
if only:
    plan = [s for s in plan if s[0] in only]

failed = []
for name, argv, env in plan:
    output, peaks, rc = run_scenario(name, argv, env)
    if rc != 0:
        failed.append(name)
    before = len(rows)
    parser = PARSERS.get(name) or (parse_archive if name == "archive" else None)
    if not (parser and parser(output)) and not parse_archive(output) and not parse_generic(name, output):
        print(f"   {name}: no figures recognised; see {out_dir}/{name}.log", file=sys.stderr)
    if len(rows) == before:
        rows.append((name, "(no figures)", None, None, "", None, "", None))
    own = own_peak(output)
    if own is not None and name in ("files", "upload"):
        rows.append((name, "peak RSS", own, None, "MiB", None, "< 32", own < 32))
    memory.append((name, peaks, own))

# -- print -----------------------------------------------------------------------------------------

def fmt(v, digits=1):
    return "-" if v is None else f"{v:,.{digits}f}"


print()
print(f"{'scenario':<9} {'measure':<30} {'tarnu':>12} {'peer':>12} {'unit':<8} {'ratio':>6} "
      f"{'target':>8}  met")
for scenario, measure, tarnu, peer, unit, ratio, target, met in rows:
    print(f"{scenario:<9} {measure:<30.30} {fmt(tarnu):>12} {fmt(peer):>12} {unit:<8} "
          f"{fmt(ratio, 2):>6} {target:>8}  {'-' if met is None else 'yes' if met else 'NO'}")
print()
print(f"{'scenario':<9} {'tarnu peak MiB':>15} {'peers peak MiB':<40}")
for scenario, peaks, own in memory:
    tarnu = peaks.get("tarnu")
    shown = fmt(tarnu / 1024 if tarnu else None) + (f" ({own:g} own)" if own else "")
    peers = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(peaks.items())
                      if k not in ("tarnu", "curl"))
    print(f"{scenario:<9} {shown:>15} {peers:<40}")
print("\npeak memory: the largest summed VmRSS of each program the scenario started, sampled "
      "every 50 ms (nginx: master and workers together)")
if failed:
    print(f"scenarios that failed: {' '.join(failed)} (see {out_dir})")
    sys.exit(1)
PY
