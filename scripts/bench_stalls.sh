#!/usr/bin/env bash
# The longest stall of the GUI thread each build survives behind a USB bridge that cannot wait
# (the simulator's --adapter 16:62:FIFO), under Xvfb (xcb, 1366 x 768): bench_stream at 35,000
# and 7,000 lines/s for S seconds, the GUI thread held H ms every max(1000, H + 500) ms, H up a
# ladder until lines are lost. Prints a Markdown table: for each build and rate, the longest
# hold with nothing lost and the first that lost, with how many.
#   scripts/bench_stalls.sh [--against REV] [--seconds S] [--fifo BYTES]   (e8c8ce7, 10, 1024)
#
# Uses the builds scripts/bench_pair.sh makes: this checkout in BENCH_BUILD_DIR (default
# build-release), REV in BENCH_AGAINST_DIR (default ${TMPDIR:-/tmp}/tarnel-bench-REV), both fed
# by this checkout's simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=e8c8ce7
seconds=10
fifo=1024
while (($#)); do
  case "$1" in
    --against) rev="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --fifo) fifo="$2"; shift 2 ;;
    *) echo "usage: $0 [--against REV] [--seconds S] [--fifo BYTES]" >&2; exit 2 ;;
  esac
done
dir="${BENCH_BUILD_DIR:-build-release}"
short=$(git rev-parse --short "$rev^{commit}")
scratch="${BENCH_AGAINST_DIR:-${TMPDIR:-/tmp}/tarnel-bench-$short}"
for b in "$dir" "$scratch/build-release"; do
  [ -x "$b/bench/bench_stream" ] || { echo "no $b/bench/bench_stream: run scripts/bench_pair.sh first" >&2; exit 1; }
done
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}/runtime-$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
case "$dir" in
  /*) sim="$dir/encoder_sim" ;;
  *) sim="$PWD/$dir/encoder_sim" ;;
esac
this="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo '+')"
names=("$this" "$short")
builds=("$dir" "$scratch/build-release")
holds=(0 20 50 100 200 500 1000 2000)

# shellcheck source=scripts/xvfb-lib.sh
source scripts/xvfb-lib.sh
start_private_xvfb
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A survived first_loss
for rate in 35000 7000; do
  for i in 0 1; do
    survived[$i,$rate]="none"
    first_loss[$i,$rate]="none up to ${holds[-1]} ms"
    for h in "${holds[@]}"; do
      every=$((h + 500 > 1000 ? h + 500 : 1000))
      out="$tmp/${i}_${rate}_$h"
      DISPLAY="$xdisplay" QT_QPA_PLATFORM=xcb TARNEL_BENCH_SIM="$sim" \
        "${builds[$i]}/bench/bench_stream" --rate "$rate" --seconds "$seconds" \
        --adapter "16:62:$fifo" --hold "$h" --hold-every "$every" >"$out" 2>&1 || true
      way=$(grep -o 'lost on the way [0-9]*' "$out" | grep -o '[0-9]*$' || echo "?")
      window=$(grep -o 'lost -\?[0-9]*$' "$out" | grep -o -- '-\?[0-9]*$' || echo "?")
      echo "== ${names[$i]}, $rate lines/s, held $h ms every $every ms: lost on the way $way, between the port and the window $window" >&2
      if [ "$way" = 0 ] && [ "$window" = 0 ]; then
        survived[$i,$rate]="$h ms"
      else
        first_loss[$i,$rate]="$h ms: $way lost on the way, $window in the console"
        break
      fi
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Behind the bridge --adapter 16:62:$fifo (FIFO $fifo bytes), under Xvfb (xcb), $seconds s a run,"
echo "the GUI thread held H ms every max(1000, H + 500) ms; $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc),"
echo "load average (1, 5, 15 min) $load_before before, $load_after after."
echo
echo "| Build | Rate | Longest hold, nothing lost | First hold that lost |"
echo "|---|---|---|---|"
for i in 0 1; do
  for rate in 35000 7000; do
    echo "| ${names[$i]} | $rate lines/s | ${survived[$i,$rate]} | ${first_loss[$i,$rate]} |"
  done
done
