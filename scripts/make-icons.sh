#!/usr/bin/env bash
# Renders the application icon drawing Images/iconMorvane.svg into the files the console loads:
# Images/iconMorvane.ico (16 to 256 px) and Images/iconMorvane.jpg (256 px on white).
# Run it after changing the drawing and commit the results.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in librsvg2-bin imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi

# Debian's ImageMagick 6 by its own name, so no other "convert" on the PATH stands in for it.
im=/usr/bin/convert-im6.q16
svg=Images/iconMorvane.svg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pngs=()
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$tmp/$size.png"
  pngs+=("$tmp/$size.png")
done
# Uncompressed (BMP) entries for every size: the oldest readers of .ico files accept them all.
"$im" "${pngs[@]}" -compress None +set date:create +set date:modify \
  Images/iconMorvane.ico
rsvg-convert -w 256 -h 256 -b white "$svg" -o "$tmp/flat.png"
"$im" "$tmp/flat.png" -strip -quality 92 -sampling-factor 4:4:4 Images/iconMorvane.jpg

/usr/bin/identify-im6.q16 Images/iconMorvane.ico Images/iconMorvane.jpg
