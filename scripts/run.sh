#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the server on the current folder (or the
# arguments given, e.g. scripts/run.sh -p 9000 ~/share).
set -euo pipefail
here="$(pwd)"
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROWSER_TESTS=OFF >/dev/null
ninja -C "$repo/build" tarnu
cd "$here"
if (($#)); then exec "$repo/build/tarnu" "$@"; fi
exec "$repo/build/tarnu" .
