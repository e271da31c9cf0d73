#!/usr/bin/env bash
# The package on a fresh Debian 12, by hand (minutes; not part of the test command):
#   scripts/check-package-bookworm.sh [CHROOT]
# Makes a debootstrap chroot of bookworm in CHROOT (default /var/tmp/tarnu-bookworm; an existing
# one is reused), clones this repository's committed HEAD into it, and there builds the package
# with the one command scripts/package.sh, installs it with apt, and checks that the program,
# its version, the manual page and the unit files are in place, and the unit's exposure rating.
# Needs root, debootstrap and Debian's mirror.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/tarnu-bookworm}"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [[ ! -x "$root/usr/bin/apt-get" ]]; then
  debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$mirror"
fi
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
}
trap cleanup EXIT
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"; mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

rm -rf "$root/root/tarnu" "$root/root/src.git"
git clone -q --bare "$repo" "$root/root/src.git"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  /bin/bash -euo pipefail -c '
    cd /root && git clone -q /root/src.git tarnu && cd tarnu
    apt-get install -y -qq --no-install-recommends lintian >/dev/null
    echo "== one command: scripts/package.sh"
    # A lintian complaint fails the command but leaves the package: the checks below go on.
    scripts/package.sh || echo "== scripts/package.sh FAILED with status $?"
    echo "== apt install ./tarnu_*.deb"
    apt-get install -y -qq ./tarnu_*.deb
    echo "== tarnu --version"
    tarnu --version
    echo "== man tarnu"
    apt-get install -y -qq --no-install-recommends man-db >/dev/null
    man -P cat tarnu | head -n 12
    echo "== unit files"
    ls -l /lib/systemd/system/tarnu@.service /lib/systemd/system/tarnu@.socket \
      /usr/lib/sysusers.d/tarnu.conf
    getent passwd tarnu
    echo "== systemd-analyze security --offline=yes"
    cp /lib/systemd/system/tarnu@.service /tmp/tarnu@music.service
    systemd-analyze security --offline=yes /tmp/tarnu@music.service | tail -n 3
  '
