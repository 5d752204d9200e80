#!/usr/bin/env bash
# Installs the plug-in's native-messaging host for Chromium and Chrome: copies the host, the
# module and the libraries the module loads from beside itself (the enrolment library and the
# token module) into a directory of their own, writes the page origins it accepts beside
# them, and writes the host manifest that names the extension allowed to start it.
#
#   scripts/install-host.sh [--build DIR] [--user-data-dir DIR] [--origin ORIGIN]...
#                           [--allow-unencrypted-http-origins]
#   scripts/install-host.sh --remove [--user-data-dir DIR]
#
# Without --user-data-dir it installs for the current user (Chromium and Chrome) into
# $XDG_DATA_HOME/tesmar-browser-host, beside the platform root and not inside it; with it,
# into that browser profile only. Each --origin is one allowed page origin as the browser
# reports it, scheme://host[:port]: for example https://portal.example or
# http://127.0.0.1:8080; without any, the origins file already installed is kept (a new
# installation allows no origin). An http:// origin other than loopback (127.0.0.1, [::1],
# localhost) is refused unless --allow-unencrypted-http-origins is given: anyone on the
# network path to such a site can put script into its pages and use the plug-in.
#
# The token members use the module that TESMAR_PKCS11_MODULE names in the browser's
# environment when it is set, and the installed token module otherwise.
#
# --remove takes away what the installation put there (the host manifests, then the files
# above and their directory when nothing else is left in it) and keeps the platform root:
# the user's certificates and keys.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
profile=""
origins=()
allow_http=false
remove=false

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --user-data-dir) profile=$2; shift 2 ;;
    --origin) origins+=("$2"); shift 2 ;;
    --allow-unencrypted-http-origins) allow_http=true; shift ;;
    --remove) remove=true; shift ;;
    *) echo "install-host: unknown argument $1" >&2; exit 2 ;;
  esac
done
if $remove && { [ ${#origins[@]} -gt 0 ] || $allow_http; }; then
  echo "install-host: --remove takes no origins" >&2
  exit 2
fi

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
# What the members need beside the module: it loads the libraries from its own directory.
files=(TesmarBrowserPluginHost npTesmarBrowserPlugin.so Ordal.EnrollUtils.dll jcPKCS11.dll)
origins_name=TesmarBrowserPluginHost.origins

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

# Only the files named here: a directory that holds anything else keeps it.
remove_installed() {
  local dir=$1 f
  [ -d "$dir" ] || return 0
  for f in "${files[@]}" "$origins_name"; do
    rm -f "$dir/$f" "$dir/.$f.new"
  done
  rmdir "$dir" 2>/dev/null || true
}

if $remove; then
  # The manifests first, so that no browser starts a host that is going.
  for dir in "${manifest_dirs[@]}"; do
    rm -f "$dir/$name.json"
  done
  remove_installed "$target"
  [ -z "$old_target" ] || remove_installed "$old_target"
  # Directories go when empty; a browser's own configuration directory only when the
  # installation made it for a browser that never ran, never the profile it was given.
  for dir in "${manifest_dirs[@]}"; do
    rmdir "$dir" 2>/dev/null || continue
    [ -n "$profile" ] || rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
  if [ -e "$target" ]; then
    echo "install-host: removed the installation; $target is kept for the files in it that it did not install"
  else
    echo "install-host: removed $target"
  fi
  exit 0
fi

for f in "${files[@]}"; do
  [ -f "$build/bin/$f" ] || { echo "install-host: $build/bin/$f is missing; build first" >&2; exit 1; }
done

# The extension's id follows from the public key fixed in its manifest.
key=$(sed -n 's/^ *"key": *"\([^"]*\)".*/\1/p' "$root/browser/extension/manifest.json")
[ -n "$key" ] || { echo "install-host: no key in the extension's manifest" >&2; exit 1; }
id=$(printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr 0-9a-f a-p)

mkdir -p "$target"
# Copied through a temporary name so that a running host keeps its files.
for f in "${files[@]}"; do
  cp "$build/bin/$f" "$target/.$f.new"
  mv -f "$target/.$f.new" "$target/$f"
done
origins_file="$target/$origins_name"
if [ ${#origins[@]} -gt 0 ]; then
  printf '%s\n' "${origins[@]}" > "$origins_file"
elif [ ! -f "$origins_file" ]; then
  if [ -n "$old_target" ] && [ -f "$old_target/$origins_name" ]; then
    cp "$old_target/$origins_name" "$origins_file"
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
[ -z "$old_target" ] || remove_installed "$old_target"
echo "install-host: $target for extension $id"
