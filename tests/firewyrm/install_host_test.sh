#!/usr/bin/env bash
# scripts/install-host.sh in a temporary home: which page origins it takes, what it says when
# it refuses one, and where it puts the host.
#   install_host_test.sh REPO_ROOT
set -uo pipefail

install=$1/scripts/install-host.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The installer only copies the two files: stand-ins keep this fast.
mkdir -p "$work/build/bin"
echo host >"$work/build/bin/TesmarBrowserPluginHost"
echo module >"$work/build/bin/npTesmarBrowserPlugin.so"

# Each case: the expected outcome (ok, or a piece of the refusal's text), the origin, and
# the installer's further arguments.
cases=(
  "ok|https://portal.example"
  "ok|https://portal.example:8443"
  "ok|https://[2001:db8::1]:8443"
  "ok|http://127.0.0.1"
  "ok|http://127.0.0.1:8080"
  "ok|http://[::1]:8080"
  "ok|http://localhost:3000"
  "ok|http://intranet.example|--allow-unencrypted-http-origins"
  "is not encrypted: anyone on the network path|http://intranet.example"
  "is not encrypted|http://localhost.evil.example"
  "is not encrypted|http://127.0.0.1.evil.example:8080"
  "is not encrypted|http://10.0.0.1"
  "has no https:// or http:// scheme|portal.example"
  "has no https:// or http:// scheme|//portal.example"
  "has no https:// or http:// scheme|ftp://portal.example"
  "has no https:// or http:// scheme|"
  "ends in \"/\"|https://portal.example/"
  "ends in \"/\"|http://127.0.0.1:8080/"
  "has a path|https://portal.example/app"
  "has a path|https://portal.example/app/"
  "has a path|https://portal.example?x=1"
  "has a path|http://intranet.example/app|--allow-unencrypted-http-origins"
  "is not scheme://host[:port]|https://Portal.Example"
  "is not scheme://host[:port]|https://user@portal.example"
  "is not scheme://host[:port]|https://portal.example:"
  "is not scheme://host[:port]|https:// portal.example"
  "has a port beyond 65535|https://portal.example:99999"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r expected origin extra <<<"$entry"
  profile="$work/profile"
  rm -rf "$profile"
  args=(--build "$work/build" --user-data-dir "$profile" --origin "$origin")
  [ -n "$extra" ] && args+=("$extra")
  output=$(bash "$install" "${args[@]}" 2>&1)
  status=$?
  origins="$profile/NativeMessagingHosts/tesmar-host/TesmarBrowserPluginHost.origins"
  if [ "$expected" = ok ]; then
    [ $status -eq 0 ] || { fail "\"$origin\" refused: $output"; continue; }
    [ "$(cat "$origins")" = "$origin" ] || fail "\"$origin\" not in the origins file"
  else
    [ $status -ne 0 ] || { fail "\"$origin\" accepted"; continue; }
    [[ $output == *"\"$origin\" $expected"* ]] || fail "\"$origin\": wrong message: $output"
    [ ! -e "$profile" ] || fail "\"$origin\" refused, yet something was installed"
  fi
done

# One bad origin among good ones refuses them all.
rm -rf "$work/profile"
if bash "$install" --build "$work/build" --user-data-dir "$work/profile" \
  --origin https://portal.example --origin http://intranet.example >/dev/null 2>&1; then
  fail "a list with an unencrypted origin was accepted"
fi

# For the user: outside the platform root, which an earlier installation inside it leaves,
# keeping its origins.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
platform_root="$XDG_DATA_HOME/tesmar"
mkdir -p "$platform_root/browser-host" "$platform_root/keys"
echo "https://kept.example" >"$platform_root/browser-host/TesmarBrowserPluginHost.origins"
echo old >"$platform_root/browser-host/TesmarBrowserPluginHost"
echo old >"$platform_root/browser-host/npTesmarBrowserPlugin.so"
echo key >"$platform_root/keys/container"
if output=$(bash "$install" --build "$work/build" 2>&1); then
  target="$XDG_DATA_HOME/tesmar-browser-host"
  for f in TesmarBrowserPluginHost npTesmarBrowserPlugin.so; do
    cmp -s "$work/build/bin/$f" "$target/$f" || fail "$f is not installed in $target"
  done
  [ "$(cat "$target/TesmarBrowserPluginHost.origins" 2>/dev/null)" = "https://kept.example" ] ||
    fail "the earlier installation's origins were not kept"
  [ ! -e "$platform_root/browser-host" ] || fail "the earlier installation is still in the root"
  [ -f "$platform_root/keys/container" ] || fail "the platform root lost a file of its own"
  for browser in chromium google-chrome; do
    manifest="$XDG_CONFIG_HOME/$browser/NativeMessagingHosts/tesmar.tesmarbrowserplugin.json"
    grep -qF "\"path\": \"$target/TesmarBrowserPluginHost\"" "$manifest" 2>/dev/null ||
      fail "the $browser manifest does not name $target"
  done
else
  fail "the installation for the user failed: $output"
fi

[ $failures -eq 0 ] && echo "install-host: all cases as expected"
exit $((failures > 0))
