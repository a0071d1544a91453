#!/usr/bin/env bash
# Installs what is missing, builds, and starts the console beside the encoder simulator.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
# The programs it starts and the recorder the documentation names: tests and benchmarks are test.sh's.
BUILD_TARGETS="tarnel_dovova encoder_sim encoder_capture" scripts/build.sh build

link="${TMPDIR:-/tmp}/tarnel-encoder-sim"
build/encoder_sim --link "$link" --rate 1000 >"${TMPDIR:-/tmp}/tarnel-encoder-sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done

export TARNEL_EXTRA_PORTS="$link"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting the console under Xvfb (screen :99)." >&2
  exec_prefix=(xvfb-run -a -s "-screen 0 1366x768x24")
else
  exec_prefix=()
fi
"${exec_prefix[@]}" build/tarnel_dovova "$@"
