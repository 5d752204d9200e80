#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Safe to run again: when everything is there it only asks dpkg.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost-log-dev libboost-thread-dev libboost-locale-dev libboost-filesystem-dev
  libboost-system-dev libboost-chrono-dev
  libjsoncpp-dev libssl-dev libengine-gost-openssl openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium
  libp11-kit-dev softhsm2 opensc
  clang libclang-rt-14-dev  # the fuzz targets: clang and its libFuzzer runtime
)
# The browser tools need Node.js and npm; a machine that has them from elsewhere keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of the browser tools, into browser/node_modules (not in git), as locked.
browser="$(cd "$(dirname "$0")/.." && pwd)/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
   [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  echo "setup: installing the browser tools' npm packages"
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
