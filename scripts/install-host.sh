#!/usr/bin/env bash
# Installs the plug-in's native-messaging host for Chromium and Chrome: copies the host and
# the module into a directory of their own, writes the page origins it accepts beside them,
# and writes the host manifest that names the extension allowed to start it.
#
#   scripts/install-host.sh [--build DIR] [--user-data-dir DIR] [--origin ORIGIN]...
#
# Without --user-data-dir it installs for the current user (Chromium and Chrome); with it,
# into that browser profile only. Each --origin is one allowed page origin, for example
# https://portal.example or http://127.0.0.1:8080; without any, the origins file already
# installed is kept (a new installation allows no origin).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
profile=""
origins=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --user-data-dir) profile=$2; shift 2 ;;
    --origin) origins+=("$2"); shift 2 ;;
    *) echo "install-host: unknown argument $1" >&2; exit 2 ;;
  esac
done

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

if [ -n "$profile" ]; then
  manifest_dirs=("$profile/NativeMessagingHosts")
  target="$profile/NativeMessagingHosts/tesmar-host"
else
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  manifest_dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
  target="${XDG_DATA_HOME:-$HOME/.local/share}/tesmar/browser-host"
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
  : > "$origins_file"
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
echo "install-host: $target for extension $id"
