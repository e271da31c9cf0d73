#!/usr/bin/env bash
# Builds the Debian package from this tree in one command, from a clean clone too:
#   scripts/package.sh [-o OUT]
# Installs what the build needs when it is missing (dpkg-dev, debhelper and the build
# dependencies of debian/control, through apt, as root), builds a copy of the tracked files in
# build-deb/ with dpkg-buildpackage (binary package, unsigned), runs lintian on the result where
# it is installed (any error or warning fails; TARNU_PACKAGE_LINT=0 leaves it out), and leaves tarnu_VERSION_ARCH.deb, its
# debug symbols, .changes and .buildinfo in OUT (default: the repository's root). Then:
#   apt install ./tarnu_*.deb
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="$repo"
while getopts "o:" flag; do
  case "$flag" in
    o) out="$(mkdir -p "$OPTARG" && cd "$OPTARG" && pwd)" ;;
    *) echo "usage: $0 [-o OUT]" >&2; exit 2 ;;
  esac
done

SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
if ! command -v dpkg-buildpackage >/dev/null || ! command -v dh >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    dpkg-dev debhelper
fi
if ! (cd "$repo" && dpkg-checkbuilddeps 2>/dev/null); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -qq "$repo/"
fi

# Built in a folder of its own that stays put from one run to the next, so that a compiler cache
# finds its earlier work; left in place for a look after a failed build.
work="$repo/build-deb"
rm -rf "$work"
mkdir -p "$work/tarnu"
# The tracked files as they are now (a clone's own build folders never go in).
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z | tar --null --ignore-failed-read -T - -cf -) |
    tar -xf - -C "$work/tarnu"
else
  tar -C "$repo" --exclude='./build*' --exclude=node_modules --exclude='./tarnu_*' \
    --exclude='./tarnu-dbgsym_*' -cf - . | tar -xf - -C "$work/tarnu"
fi

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$work/tarnu" && dpkg-buildpackage -b -us -uc)

cp "$work"/tarnu_*.deb "$work"/tarnu-dbgsym_*.deb "$work"/tarnu_*.changes \
  "$work"/tarnu_*.buildinfo "$out"/ 2>/dev/null || cp "$work"/tarnu_*.deb "$out"/
ls -1 "$out"/tarnu_*.deb

changes=("$out"/tarnu_*.changes)
if [[ "${TARNU_PACKAGE_LINT:-1}" == 0 ]]; then
  :  # the caller runs lintian itself
elif command -v lintian >/dev/null; then
  lintian --fail-on error,warning "${changes[0]}"
else
  echo "lintian is not installed: the package was not checked" >&2
fi
