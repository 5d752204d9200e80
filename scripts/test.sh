#!/usr/bin/env bash
# Installs what is missing, builds, runs every suite, then the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the suites whose code runs on several
# threads under ThreadSanitizer, and the decoders' fuzz targets for a bounded number of runs.
# Exit code is non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
status=0

build() {  # dir, cmake args..., then optionally -- targets...
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; targets=(--target "$@"); }
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$dir.build.log" 2>&1 ||
    { tail -n 200 "$dir.build.log"; return 1; }
}

# The suites whose code runs on several threads at once (workers, the main loop, the loader,
# the token modules).
thread_suites=(win32_tests firebreath_tests common_glue_tests project_tests firewyrm_tests
               pkcs11_unit_tests pkcs11_tests pkcs11_host_tests)

mkdir -p build build-sanitize build-thread build-fuzz
build build || { echo "build failed"; exit 1; }
build build-sanitize -DTESMAR_SANITIZE=ON || { echo "sanitizer build failed"; exit 1; }
build build-thread -DTESMAR_SANITIZE_THREAD=ON -- "${thread_suites[@]}" ||
  { echo "thread sanitizer build failed"; exit 1; }
# The decoders' fuzz targets, with Debian's clang and its libFuzzer.
build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESMAR_FUZZ=ON \
  -- cms_decode_fuzzer || { echo "fuzz build failed"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== sanitizer suites"
(cd build-sanitize && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
echo "== thread sanitizer suites"
# Run directly: ctest would count the suites this tree does not build as failures.
for suite in "${thread_suites[@]}"; do
  if ! build-thread/bin/"$suite" >"build-thread/$suite.log" 2>&1; then
    tail -n 100 "build-thread/$suite.log"
    echo "$suite failed under ThreadSanitizer"
    status=1
  fi
done
echo "== fuzzing (bounded)"
bash tests/fuzz/run.sh build-fuzz -runs=20000 >build-fuzz.run.log 2>&1 ||
  { tail -n 80 build-fuzz.run.log; echo "fuzzing found a fault"; status=1; }
echo "== suites"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
exit $status
