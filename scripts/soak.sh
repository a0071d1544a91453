#!/usr/bin/env bash
# An endurance run of the Release console: bench_soak drives the window on Xvfb (the xcb
# platform, 1366 x 768) through its widgets while the simulator streams with noise, restarts
# and has its cable pulled on a schedule. Writes the record and its picture and prints each
# figure with whether it holds.
#   scripts/soak.sh [--minutes N] [--rate R] [--time-scale X] [--out DIR] [bench_soak options]
# Defaults: 60 minutes, 35,000 lines/s, device time at 1x; results in soak-results/ (the CSV,
# the PNG, the window at the end, the log, and the machine's load every 10 s in the CSV).
# At a time scale other than 1 the device restarts and cable pulls are left out unless given
# (--restart-every, --unplug-every): each starts the sample time again, and such a run is there
# to carry the sample time past a day.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${SOAK_BUILD_DIR:-build-release}"
minutes=60
rate=35000
scale=1
out=soak-results
extra=()
timed=0
while (($#)); do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --time-scale) scale="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --restart-every | --unplug-every) timed=1; extra+=("$1" "$2"); shift 2 ;;
    --check | --compressed) extra+=("$1"); shift ;;
    *) extra+=("$1" "$2"); shift 2 ;;
  esac
done
if [ "$scale" != 1 ] && [ "$timed" = 0 ]; then
  extra+=(--restart-every 0 --unplug-every 0 --read-every 0 --calib-every 0 --clear-every 0)
  echo "time scale $scale: no restarts, pulls, register reads, calibrations or Clear data (each starts the sample time again)"
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$dir" --target encoder_sim bench_soak

mkdir -p "$out"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}/runtime-$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# shellcheck source=scripts/xvfb-lib.sh
source scripts/xvfb-lib.sh
start_private_xvfb

name="soak_${minutes}min_x${scale}"
echo "== $name: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), nproc $(nproc)"
status=0
# stderr apart: anything Qt prints there is a finding.
DISPLAY="$xdisplay" QT_QPA_PLATFORM=xcb \
  "$dir/bench/bench_soak" --minutes "$minutes" --rate "$rate" --time-scale "$scale" \
  --csv "$out/$name.csv" --png "$out/$name.png" --screenshot "$out/${name}_window.png" \
  "${extra[@]}" 2>"$out/$name.stderr" | tee "$out/$name.log" || status=$?
if ((status > 128)); then
  echo "bench_soak ended by signal $((status - 128)): the console crashed" | tee -a "$out/$name.log"
elif ((status != 0)); then
  echo "bench_soak exited with $status" | tee -a "$out/$name.log"
fi
if [ -s "$out/$name.stderr" ]; then
  echo "standard error ($out/$name.stderr):" | tee -a "$out/$name.log"
  head -20 "$out/$name.stderr" | tee -a "$out/$name.log"
else
  echo "standard error: empty" | tee -a "$out/$name.log"
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/$name.log"
exit "$status"
