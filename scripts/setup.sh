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
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
