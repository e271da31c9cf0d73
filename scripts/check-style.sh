#!/usr/bin/env bash
# Checks changed C++ sources against .clang-format and .clang-tidy.
#
#   scripts/check-style.sh BUILD_DIR [FILE...]
#
# Without files it checks the ones changed since the upstream branch (or, when there is none or
# nothing differs from it, by the last commit), plus uncommitted changes. BUILD_DIR holds the
# compile_commands.json that clang-tidy reads.
set -euo pipefail

build=${1:?usage: check-style.sh BUILD_DIR [FILE...]}
shift
cd "$(dirname "$0")/.."

for tool in clang-format clang-tidy; do
    command -v "$tool" >/dev/null || { echo "check-style: $tool is not installed (scripts/setup.sh --test installs it)" >&2; exit 1; }
done

if (($#)); then
    files=("$@")
else
    base=
    if upstream=$(git rev-parse -q --verify '@{upstream}' 2>/dev/null) &&
        [[ $(git merge-base HEAD "$upstream") != $(git rev-parse HEAD) ]]; then
        base=$(git merge-base HEAD "$upstream")
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
        base=HEAD~1
    fi
    mapfile -t files < <({
        [[ -n $base ]] && git diff --name-only --diff-filter=ACMR "$base" HEAD
        git diff --name-only --diff-filter=ACMR HEAD
    } | grep -E '^(server|tests/unit|fuzz)/.*\.(cpp|hpp)$' | sort -u)
fi
if ((${#files[@]} == 0)); then
    echo "check-style: no changed C++ files"
    exit 0
fi

status=0
echo "check-style: clang-format over ${#files[@]} file(s)"
clang-format --dry-run --Werror "${files[@]}" || status=1

# clang-tidy reads the compile commands without the precompiled header, which is g++'s own
# format; a changed header is checked through the source file of the same name, if any.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
commands = json.load(open(sys.argv[1]))
for entry in commands:
    entry["command"] = re.sub(r"-include \S*cmake_pch\.hxx|-Winvalid-pch", "", entry["command"])
json.dump(commands, open(sys.argv[2], "w"))
PY
sources=()
for f in "${files[@]}"; do
    [[ $f == fuzz/* ]] && continue
    source=${f%.hpp}
    source=${source%.cpp}.cpp
    [[ -f $source ]] && sources+=("$source")
done
if ((${#sources[@]})); then
    mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
    echo "check-style: clang-tidy over ${#sources[@]} source file(s)"
    printf '%s\n' "${sources[@]}" |
        xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$db" 2>/dev/null || status=1
fi
exit $status
