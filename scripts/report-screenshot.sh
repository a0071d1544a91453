#!/usr/bin/env bash
# Records 14 s of the simulator at the full line rate (35,000 lines/s, 600 rpm, with angle noise,
# an angle error, a speed ripple, a glitch of each kind and lost lines), evaluates the capture
# with encoder_report, and saves the top of its page as headless Chromium renders it:
#   scripts/report-screenshot.sh [OUT.png]        (default docs/report-page.png)
# The capture and the report stay in build/report-screenshot/ for a look at the whole page.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/report-page.png}")"
scripts/deps.sh
BUILD_TARGETS="encoder_sim encoder_capture encoder_report" scripts/build.sh build >/dev/null
work=build/report-screenshot
rm -rf "$work"
mkdir -p "$work"
link="$(mktemp -u /tmp/tarnel-report-shot-XXXXXX)"
build/encoder_sim --link "$link" --rate 35000 --rpm 600 --seed 3 --angle-noise 1.5 \
  --angle-error 1:30,2:12,4:3 --speed-ripple 1:0.8,2:0.3 \
  --glitch position@4 --glitch speed@7 --glitch turns@10 --drop 6@12 >"$work/sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
build/encoder_capture "$link" --seconds 14 -o "$work/capture.csv" 2>"$work/capture.log"
QT_QPA_PLATFORM=offscreen build/encoder_report "$work/capture.csv" -o "$work/capture.report" \
  >"$work/report.log" 2>&1 || { cat "$work/report.log"; exit 1; }
cat "$work/report.log"
profile=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync "--user-data-dir=$profile" --hide-scrollbars)
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1000,2300 "--screenshot=$out" \
  "file://$PWD/$work/capture.report/index.html" >/dev/null 2>&1
echo "$out"
