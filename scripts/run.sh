#!/usr/bin/env bash
# Sets up what is missing, builds the release preset (the server alone, no tests), and starts the
# server on the current folder (or the arguments given, e.g. scripts/run.sh -p 9000 ~/share).
set -euo pipefail
here="$(pwd)"
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
cd "$repo"
cmake --preset release >/dev/null
cmake --build --preset release
cd "$here"
if (($#)); then exec "$repo/build/tarnu" "$@"; fi
exec "$repo/build/tarnu" .
