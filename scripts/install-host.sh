#!/usr/bin/env bash
# Installs the plug-in's native-messaging host for Chromium and Chrome: copies the host and
# the module into a directory of their own, writes the page origins it accepts beside them,
# and writes the host manifest that names the extension allowed to start it.
#
#   scripts/install-host.sh [--build DIR] [--user-data-dir DIR] [--origin ORIGIN]...
#                           [--allow-unencrypted-http-origins]
#
# Without --user-data-dir it installs for the current user (Chromium and Chrome) into
# $XDG_DATA_HOME/tesmar-browser-host, beside the platform root and not inside it; with it,
# into that browser profile only. Each --origin is one allowed page origin as the browser
# reports it, scheme://host[:port]: for example https://portal.example or
# http://127.0.0.1:8080; without any, the origins file already installed is kept (a new
# installation allows no origin). An http:// origin other than loopback (127.0.0.1, [::1],
# localhost) is refused unless --allow-unencrypted-http-origins is given: anyone on the
# network path to such a site can put script into its pages and use the plug-in.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
profile=""
origins=()
allow_http=false

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --user-data-dir) profile=$2; shift 2 ;;
    --origin) origins+=("$2"); shift 2 ;;
    --allow-unencrypted-http-origins) allow_http=true; shift ;;
    *) echo "install-host: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The host compares origins as text with the browser's own form of them, so anything else
# would never match (or, with a path, suggests a restriction that does not exist).
host_name='[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*'
origin_form="^https?://($host_name|\\[[0-9a-f:.]+\\])(:[1-9][0-9]{0,4})?\$"
loopback_form='^http://(127\.0\.0\.1|\[::1\]|localhost)(:[0-9]+)?$'

# Why the text is not an origin the host can take; nothing when it is one.
origin_problem() {
  local origin=$1 rest
  case "$origin" in
    https://* | http://*) ;;
    *) echo "has no https:// or http:// scheme"; return ;;
  esac
  rest=${origin#*://}
  if [ "$rest" = "${rest%%/*}/" ]; then
    echo 'ends in "/": an origin has no path, not even "/"'; return
  fi
  case "$rest" in
    */* | *\?* | *\#*) echo "has a path: an origin is scheme://host[:port] only"; return ;;
  esac
  if ! [[ $origin =~ $origin_form ]]; then
    echo "is not scheme://host[:port] with a lower-case host name or address"; return
  fi
  if [[ $rest =~ :([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 65535 ]; then
    echo "has a port beyond 65535"; return
  fi
  if [[ ! $origin =~ $loopback_form && $origin == http://* && $allow_http != true ]]; then
    echo "is not encrypted: anyone on the network path to that site could put script into" \
      "its pages and, through the plug-in, read and write the user's files and sign with the" \
      "user's keys; use https://, or pass --allow-unencrypted-http-origins to allow it anyway"
  fi
}

refused=false
for origin in "${origins[@]}"; do
  problem=$(origin_problem "$origin")
  if [ -n "$problem" ]; then
    echo "install-host: the origin \"$origin\" $problem" >&2
    refused=true
  fi
done
$refused && exit 2

name=tesmar.tesmarbrowserplugin
host="$build/bin/TesmarBrowserPluginHost"
module="$build/bin/npTesmarBrowserPlugin.so"
for f in "$host" "$module"; do
  [ -f "$f" ] || { echo "install-host: $f is missing; build first" >&2; exit 1; }
done

# The extension's id follows from the public key fixed in its manifest.
key=$(sed -n 's/^ *"key": *"\([^"]*\)".*/\1/p' "$root/browser/extension/manifest.json")
[ -n "$key" ] || { echo "install-host: no key in the extension's manifest" >&2; exit 1; }
id=$(printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr 0-9a-f a-p)

old_target=""
if [ -n "$profile" ]; then
  manifest_dirs=("$profile/NativeMessagingHosts")
  target="$profile/NativeMessagingHosts/tesmar-host"
else
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  manifest_dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
  # Outside the platform root: nothing the host keeps beside itself mixes with the stores and
  # keys there.
  data=${XDG_DATA_HOME:-$HOME/.local/share}
  target="$data/tesmar-browser-host"
  old_target="$data/tesmar/browser-host"
fi

mkdir -p "$target"
# Copied through a temporary name so that a running host keeps its files.
for f in "$host" "$module"; do
  cp "$f" "$target/.$(basename "$f").new"
  mv -f "$target/.$(basename "$f").new" "$target/$(basename "$f")"
done
origins_file="$target/TesmarBrowserPluginHost.origins"
if [ ${#origins[@]} -gt 0 ]; then
  printf '%s\n' "${origins[@]}" > "$origins_file"
elif [ ! -f "$origins_file" ]; then
  if [ -n "$old_target" ] && [ -f "$old_target/TesmarBrowserPluginHost.origins" ]; then
    cp "$old_target/TesmarBrowserPluginHost.origins" "$origins_file"
  else
    : > "$origins_file"
  fi
fi

for dir in "${manifest_dirs[@]}"; do
  mkdir -p "$dir"
  cat > "$dir/$name.json" <<JSON
{
  "name": "$name",
  "description": "Tesmar signature plug-in",
  "path": "$target/TesmarBrowserPluginHost",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://$id/"]
}
JSON
done
# An earlier installation inside the platform root goes once the manifests name the new one.
if [ -n "$old_target" ] && [ -d "$old_target" ]; then
  rm -f "$old_target/TesmarBrowserPluginHost" "$old_target/npTesmarBrowserPlugin.so" \
    "$old_target/TesmarBrowserPluginHost.origins"
  rmdir "$old_target" 2>/dev/null || true
fi
echo "install-host: $target for extension $id"
