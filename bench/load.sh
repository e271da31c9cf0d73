#!/usr/bin/env bash
# The long versions of the load and fault tests against the real binary on loopback:
# 1,000 concurrent clients over more rounds with more uploads and archives, 10,000 idle
# keep-alive connections, more vanishing clients and a longer-changing folder.
#
#   bench/load.sh [path/to/tarnu]          (default: build/tarnu)
#
# Each test prints its figures (requests, time, VmRSS by round, latency and throughput with the
# idle connections held, outcomes against the changing folder). TARNU_STRESS=long is what makes
# them long; the short versions run in the test command.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-${TARNU_BIN:-$here/build/tarnu}}")"
[ -x "$bin" ] || { echo "load.sh: no tarnu binary at $bin" >&2; exit 1; }
cd "$here/tests/integration"
TARNU_BIN="$bin" TARNU_STRESS=long PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest -v load_test fault_test
