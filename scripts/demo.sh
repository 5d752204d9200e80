#!/usr/bin/env bash
# Installs what is missing, builds the plug-in module and its native-messaging host, makes a
# demo certificate with a GOST R 34.10-2012 256 key in a fresh platform root, installs the
# host into a fresh Chromium profile, serves the demo portal page on 127.0.0.1 and opens it
# in Chromium: the page shows the plug-in answering, then chooses the certificate, signs a
# text (attached and detached), encrypts and decrypts it. Headless when there is no display,
# printing what the page shows and verifying the signatures with openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j "$(nproc)" \
  --target npTesmarBrowserPlugin TesmarBrowserPluginHost enrollutils antifraud_module \
  tesmar-certmgr \
  >build.demo.log 2>&1 || { tail -n 100 build.demo.log; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TESMAR_PLATFORM_ROOT="$work/root"
openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes \
  -keyout "$work/demo.key" -out "$work/demo.pem" -days 30 -md_gost12_256 -utf8 \
  -subj "/CN=Демо Подписант/O=Tesmar demo" >"$work/openssl.log" 2>&1 ||
  { cat "$work/openssl.log"; exit 1; }
build/bin/tesmar-certmgr import --location user --store My --cert "$work/demo.pem" \
  --key "$work/demo.key" >/dev/null

# With a display the user chooses in zenity's list when zenity is there; otherwise the
# demo's chooser takes the first certificate offered.
if [ -z "${DISPLAY:-}" ] || ! command -v zenity >/dev/null; then
  cat >"$work/choose-first.sh" <<'CHOOSER'
#!/bin/sh
[ "$1" = certificate ] && head -n 1 | cut -f 1
CHOOSER
  chmod +x "$work/choose-first.sh"
  export TESMAR_DIALOG="$work/choose-first.sh"
fi

node browser/tools/demo.mjs "$root/build"
