#!/usr/bin/env bash
# scripts/install-host.sh in a temporary home: which page origins it takes, what it says when
# it refuses one, where it puts the host and the libraries beside it, and what --remove
# takes away and keeps.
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

# The installer only copies the files: stand-ins keep this fast.
installed=(TesmarBrowserPluginHost npTesmarBrowserPlugin.so Ordal.EnrollUtils.dll jcPKCS11.dll)
mkdir -p "$work/build/bin"
for f in "${installed[@]}"; do
  echo "$f 1" >"$work/build/bin/$f"
done

# Every file of the build in the directory, as the build made it.
check_installed() {  # directory, what the installation was
  local f
  for f in "${installed[@]}"; do
    cmp -s "$work/build/bin/$f" "$1/$f" || fail "$2: $f is not installed in $1"
  done
}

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

# Into a profile: every file, each replaced through a new name so that a running host keeps
# the files it has open; a library missing from the build installs nothing.
profile="$work/profile"
target="$profile/NativeMessagingHosts/tesmar-host"
manifest="$profile/NativeMessagingHosts/tesmar.tesmarbrowserplugin.json"
rm -rf "$profile"
if output=$(bash "$install" --build "$work/build" --user-data-dir "$profile" \
  --origin https://portal.example 2>&1); then
  check_installed "$target" "the profile's installation"
  mkdir -p "$work/running"
  for f in "${installed[@]}"; do
    ln "$target/$f" "$work/running/$f" 2>/dev/null
    echo "$f 2" >"$work/build/bin/$f"
  done
  bash "$install" --build "$work/build" --user-data-dir "$profile" >/dev/null 2>&1 ||
    fail "installing again failed"
  check_installed "$target" "the second installation"
  for f in "${installed[@]}"; do
    [ "$(cat "$work/running/$f" 2>/dev/null)" = "$f 1" ] || fail "$f was overwritten in place"
  done
  [ "$(cat "$target/TesmarBrowserPluginHost.origins")" = "https://portal.example" ] ||
    fail "installing again without origins lost the installed ones"
else
  fail "the installation into a profile failed: $output"
fi
for f in Ordal.EnrollUtils.dll jcPKCS11.dll; do
  rm -rf "$work/partial" "$work/fresh"
  cp -r "$work/build" "$work/partial"
  rm "$work/partial/bin/$f"
  if output=$(bash "$install" --build "$work/partial" --user-data-dir "$work/fresh" 2>&1); then
    fail "a build without $f was installed"
  else
    [[ $output == *"$work/partial/bin/$f is missing; build first"* ]] ||
      fail "a build without $f: wrong message: $output"
    [ ! -e "$work/fresh" ] || fail "a build without $f, yet something was installed"
  fi
done

# --remove from the profile: the manifest and every installed file go, and so do their
# directories unless they hold something the installer did not put there. No build needed.
echo mine >"$profile/NativeMessagingHosts/other.host.json"
if output=$(bash "$install" --build "$work/no-build" --user-data-dir "$profile" --remove 2>&1); then
  [ ! -e "$manifest" ] || fail "--remove left the profile's manifest"
  [ ! -e "$target" ] || fail "--remove left $(ls -A "$target" | tr '\n' ' ')in $target"
  [ -f "$profile/NativeMessagingHosts/other.host.json" ] ||
    fail "--remove took a manifest that is not the plug-in's"
else
  fail "--remove from the profile failed: $output"
fi
bash "$install" --build "$work/build" --user-data-dir "$profile" >/dev/null 2>&1 ||
  fail "installing after --remove failed"
echo note >"$target/README.local"
bash "$install" --user-data-dir "$profile" --remove >/dev/null 2>&1 || fail "--remove failed"
[ "$(ls -A "$target" 2>/dev/null)" = README.local ] ||
  fail "--remove with a file of the user's: $target holds \"$(ls -A "$target" 2>&1)\""
rm -rf "$profile/NativeMessagingHosts/other.host.json" "$target"
bash "$install" --user-data-dir "$profile" --remove >/dev/null 2>&1 ||
  fail "--remove with nothing installed failed"
[ ! -e "$profile/NativeMessagingHosts" ] || fail "--remove left the profile's manifest directory"
[ -d "$profile" ] || fail "--remove took the profile itself"
if bash "$install" --user-data-dir "$profile" --remove --origin https://portal.example \
  >/dev/null 2>&1; then
  fail "--remove took an origin"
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
  check_installed "$target" "the user's installation"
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

# --remove for the user: both browsers' manifests, the installation and what an earlier one
# left in the platform root go; the certificates and keys there stay, and so does the
# configuration of a browser that has run.
mkdir -p "$platform_root/browser-host"
echo settings >"$XDG_CONFIG_HOME/chromium/Local State"
echo old >"$platform_root/browser-host/TesmarBrowserPluginHost"
if output=$(bash "$install" --remove 2>&1); then
  for browser in chromium google-chrome; do
    manifest="$XDG_CONFIG_HOME/$browser/NativeMessagingHosts/tesmar.tesmarbrowserplugin.json"
    [ ! -e "$manifest" ] || fail "--remove left the $browser manifest"
  done
  [ ! -e "$XDG_CONFIG_HOME/google-chrome" ] || fail "--remove left the directory it made for Chrome"
  [ -f "$XDG_CONFIG_HOME/chromium/Local State" ] || fail "--remove took Chromium's configuration"
  [ ! -e "$XDG_DATA_HOME/tesmar-browser-host" ] || fail "--remove left the user's installation"
  [ ! -e "$platform_root/browser-host" ] || fail "--remove left the earlier installation"
  [ "$(cat "$platform_root/keys/container" 2>/dev/null)" = key ] ||
    fail "--remove took the user's keys"
else
  fail "--remove for the user failed: $output"
fi

[ $failures -eq 0 ] && echo "install-host: all cases as expected"
exit $((failures > 0))
