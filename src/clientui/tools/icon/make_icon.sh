#!/usr/bin/env bash
# Renders tavro.svg at the six icon sizes and packs them into
# res/tavro_app.ico. Needs rsvg-convert (librsvg2-bin) and python3; the
# result is committed, so the build itself needs neither.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../res/tavro_app.ico}
tmp=$(mktemp -d /tmp/ui-icon.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
pngs=()
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$tmp/$size.png" "$here/tavro.svg"
  pngs+=("$tmp/$size.png")
done
python3 "$here/pack_ico.py" "$out" "${pngs[@]}"
echo "wrote $out"
