#!/usr/bin/env bash
# Installs what is missing, builds the plug-in module and its native-messaging host, installs
# the host into a fresh Chromium profile, serves the demo portal page on 127.0.0.1 and opens
# it in Chromium: the page shows the plug-in answering. Headless when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j "$(nproc)" --target npTesmarBrowserPlugin TesmarBrowserPluginHost \
  >build.demo.log 2>&1 || { tail -n 100 build.demo.log; exit 1; }
exec node browser/tools/demo.mjs "$root/build"
