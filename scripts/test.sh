#!/usr/bin/env bash
# Installs what is missing, builds, runs every suite, then the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exit code is non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
status=0

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 200 "$dir.build.log"; return 1; }
}

mkdir -p build build-sanitize
build build || { echo "build failed"; exit 1; }
build build-sanitize -DTESMAR_SANITIZE=ON || { echo "sanitizer build failed"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== sanitizer suites"
(cd build-sanitize && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
echo "== suites"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
exit $status
