#!/usr/bin/env bash
# Starts the console under Xvfb at 1366 x 768, streaming from the simulator,
# and saves docs/screenshot.png. With --idle the console is not connected.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build >/dev/null
mkdir -p docs
out="${OUT:-docs/screenshot.png}"
unset QT_QPA_PLATFORM
if [ "${1:-}" = "--idle" ]; then
  xvfb-run -a -s "-screen 0 1366x768x24" build/screenshot_console "$out"
  exit 0
fi
link="$(mktemp -u /tmp/tarnel-shot-XXXXXX)"
build/encoder_sim --link "$link" --rate 2000 >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
xvfb-run -a -s "-screen 0 1366x768x24" build/screenshot_console "$out" "$link" "${SECONDS_TO_STREAM:-13}"
