#!/usr/bin/env bash
# Installs, from Debian's packages and only when missing, what the build needs (and whois, whose
# mkpasswd makes the password lines of an accounts file); with --test also
# what the tests need (chromium, node and the page-test packages, zip tools, sox with its MP3 writer,
# the download, mirroring and unpacking clients the client tests run, litmus (the WebDAV
# compliance suite), fuse3 for rclone mount, openssl and curl for the
# HTTPS tests' certificates and requests, nginx for the tests of several instances behind a
# load balancer (run by the tests as a process of their own, never as the system's service),
# clang with libFuzzer, clang-format and clang-tidy for the style check, and for the package's test
# dpkg-dev, debhelper and lintian, systemd's systemd-analyze and man-db's man).
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(g++ cmake ninja-build pkg-config python3 libboost1.81-dev zlib1g-dev
                nlohmann-json3-dev libssl-dev libcrypt-dev libexpat1-dev whois)
test_packages=(googletest libgtest-dev chromium nodejs npm unzip zip sox libsox-fmt-mp3 util-linux
               wget rclone litmus fuse3 aria2 p7zip-full libarchive-tools openssl curl nginx
               clang libclang-rt-14-dev libfuzzer-14-dev
               clang-format clang-tidy
               dpkg-dev debhelper lintian systemd man-db)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some machines: skip them when present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [[ -n "$p" ]] && filtered+=("$p"); done

if ((${#filtered[@]})); then
  echo "installing: ${filtered[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  # No service starts while packages install (nginx's would take port 80): a policy that
  # refuses, unless the machine has one of its own.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
    $SUDO chmod 755 $policy
    trap '$SUDO rm -f $policy' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

if [[ "${1:-}" == "--test" && -f tests/browser/package.json ]]; then
  # Page tests drive Debian's chromium; playwright must never fetch a browser of its own.
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [[ -f tests/browser/package-lock.json ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
