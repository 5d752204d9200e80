#!/usr/bin/env bash
# Fuzzes the message decoders for a bounded number of runs:
#   tests/fuzz/run.sh BUILD_DIR [libFuzzer options...]     (default: -runs=20000)
# BUILD_DIR is a build with -DTESMAR_FUZZ=ON (clang). Keys, certificates and the seed
# messages (enveloped and signed, made by openssl for those keys) are made in a fresh
# directory that is removed afterwards; findings are written to BUILD_DIR/fuzz-findings.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [libFuzzer options...]}" && pwd)
shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(-runs=20000)

work=$(mktemp -d /tmp/tesmar-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TESMAR_PLATFORM_ROOT="$work/root"
mkdir -p "$work/keys" "$work/corpus" "$build/fuzz-findings"

key() {  # name, openssl engine option, -newkey argument, digest
  openssl req $2 -x509 -newkey $3 -nodes -keyout "$work/keys/$1.key" \
    -out "$work/keys/$1.pem" -days 30 $4 -subj "/CN=$1" 2>/dev/null
  "$build/bin/tesmar-certmgr" import --location user --store My \
    --cert "$work/keys/$1.pem" --key "$work/keys/$1.key" >/dev/null
}
key gost256 "-engine gost" "gost2012_256 -pkeyopt paramset:A" -md_gost12_256
key gost512 "-engine gost" "gost2012_512 -pkeyopt paramset:A" -md_gost12_512
key rsa "" rsa:2048 -sha256

head -c 3000 /dev/urandom >"$work/plain"
: >"$work/empty"
n=0
seed() {  # openssl cms arguments; openssl cannot stream an empty gost89 envelope
  n=$((n + 1))
  openssl cms -engine gost -binary -outform DER -out "$work/corpus/seed$n" "$@" \
    >/dev/null 2>&1 || rm -f "$work/corpus/seed$n"
}
for input in plain empty; do
  for stream in "" -stream; do
    seed -encrypt -gost89 $stream -in "$work/$input" "$work/keys/gost256.pem"
    seed -encrypt -aes256 $stream -in "$work/$input" "$work/keys/rsa.pem"
    seed -sign -nodetach $stream -in "$work/$input" -signer "$work/keys/gost256.pem" \
      -inkey "$work/keys/gost256.key"
  done
done
seed -encrypt -gost89 -in "$work/plain" "$work/keys/rsa.pem" "$work/keys/gost512.pem" \
  "$work/keys/gost256.pem"
seed -encrypt -kuznyechik-ctr-acpkm -in "$work/plain" "$work/keys/gost256.pem"
seed -encrypt -magma-ctr-acpkm -in "$work/plain" "$work/keys/gost512.pem"
seed -sign -in "$work/plain" -signer "$work/keys/rsa.pem" -inkey "$work/keys/rsa.key" \
  -signer "$work/keys/gost512.pem" -inkey "$work/keys/gost512.key"

cd "$build/fuzz-findings"
"$build/bin/cms_decode_fuzzer" "${options[@]}" "$work/corpus"
