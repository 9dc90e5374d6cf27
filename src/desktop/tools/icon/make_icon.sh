#!/usr/bin/env bash
# Renders tavro.svg at the six icon sizes and packs them into
# res/tavro_app.ico, and the same drawing with the "connected" badge (a lit
# dot at the lower right) into res/tavro_app_connected.ico, which the tray
# shows while the tunnel is up, and the tray's icons for its other states
# (res/tavro_tray_*.ico). Needs rsvg-convert (librsvg2-bin) and
# python3; the results are committed, so the build itself needs neither.
#
#   make_icon.sh [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../res}
tmp=$(mktemp -d /tmp/ui-icon.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The badge goes last, over the drawing; a ring in the background colour
# keeps it apart from the shield at small sizes.
badge='<circle cx="196" cy="196" r="54" fill="#0b0f13"/><circle cx="196" cy="196" r="40" fill="#7dffc4"/>'
cp "$here/tavro.svg" "$tmp/plain.svg"
sed "s|</svg>|  $badge\n</svg>|" "$here/tavro.svg" >"$tmp/connected.svg"

# The tray's own states: the same shield in grey (disconnected), amber
# (connecting or reconnecting) and red (an error or a blocked host); the
# connected icon above is its green one.
shield() { sed -e "s|#4fd3a1|$1|" -e "s|#2a8f69|$2|" "$here/tavro.svg" >"$tmp/$3.svg"; }
shield "#aab4bf" "#6b7683" tray_off
shield "#ffcf6b" "#d18f12" tray_busy
shield "#f08a92" "#b8414c" tray_alert

for variant in plain connected tray_off tray_busy tray_alert; do
  pngs=()
  for size in 16 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" -f png -o "$tmp/$variant-$size.png" "$tmp/$variant.svg"
    pngs+=("$tmp/$variant-$size.png")
  done
  case $variant in
    plain) name=tavro_app.ico ;;
    connected) name=tavro_app_connected.ico ;;
    *) name=tavro_$variant.ico ;;
  esac
  python3 "$here/pack_ico.py" "$out/$name" "${pngs[@]}"
  echo "wrote $out/$name"
done
