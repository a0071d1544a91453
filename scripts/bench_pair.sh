#!/usr/bin/env bash
# Paired stream runs under a real X server (Xvfb, xcb, 1366 x 768): this checkout against REV,
# in turn, the order alternating from round to round, at 35,000 and 7,300 lines/s and connected
# but idle. Prints a Markdown table of the medians over the rounds with the ratio this / REV,
# and which target holds (the targets are those of the 35,000 lines/s row: the floor the port's
# own reading thread keeps against the reader of e8c8ce7, which read on the GUI thread).
#   scripts/bench_pair.sh [--against REV] [--rounds N] [--seconds S]   (e8c8ce7, 3, 20)
#
# REV is built in BENCH_AGAINST_DIR (default ${TMPDIR:-/tmp}/tarnel-bench-REV) with this
# checkout's benchmark sources, so that one harness measures both; this checkout in
# BENCH_BUILD_DIR (default build-release). Both are fed by this checkout's simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=e8c8ce7
rounds=3
seconds=20
while (($#)); do
  case "$1" in
    --against) rev="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--against REV] [--rounds N] [--seconds S]" >&2; exit 2 ;;
  esac
done
dir="${BENCH_BUILD_DIR:-build-release}"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}/runtime-$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
targets=(encoder_sim bench_stream)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null
short=$(git rev-parse --short "$rev^{commit}")
scratch="${BENCH_AGAINST_DIR:-${TMPDIR:-/tmp}/tarnel-bench-$short}"
if [ ! -f "$scratch/CMakeLists.txt" ]; then
  mkdir -p "$scratch"
  git archive "$short" | tar -x -C "$scratch"
fi
cp bench/CMakeLists.txt bench/bench_*.cpp bench/bench_*.h "$scratch/bench/"
cmake -S "$scratch" -B "$scratch/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNEL_BENCH=ON >/dev/null
cmake --build "$scratch/build-release" -j"$(nproc)" --target "${targets[@]}" >/dev/null
this="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . 2>/dev/null || echo '+')"
names=("$this" "$short")
builds=("$dir" "$scratch/build-release")
case "$dir" in
  /*) sim="$dir/encoder_sim" ;;
  *) sim="$PWD/$dir/encoder_sim" ;;
esac

# shellcheck source=scripts/xvfb-lib.sh
source scripts/xvfb-lib.sh
start_private_xvfb
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=(35000 7300 idle)
for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then order=(0 1); else order=(1 0); fi
  for row in "${rows[@]}"; do
    for i in "${order[@]}"; do
      mkdir -p "$tmp/$i"
      if [ "$row" = idle ]; then args=(--idle); else args=(--rate "$row"); fi
      echo "== round $r, ${names[$i]}: $row" >&2
      DISPLAY="$xdisplay" QT_QPA_PLATFORM=xcb TARNEL_BENCH_SIM="$sim" \
        TARNEL_BENCH_XSERVER_PID="$xvfb_pid" "${builds[$i]}/bench/bench_stream" \
        "${args[@]}" --seconds "$seconds" >"$tmp/$i/${row}_$r" 2>&1 || true
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The word after `key` on the first line holding `pattern`, digits only.
fig() { awk -v p="$2" -v k="$3" 'BEGIN { m = split(k, w, " ") } index($0, p) { for (i = 1; i + m <= NF; ++i) { for (j = 1; j <= m && $(i + j - 1) == w[j]; ++j); if (j > m) { v = $(i + m); gsub(/[^0-9.+-]/, "", v); print v; exit } } }' "$1"; }
med() { # build, row, pattern, key
  local f
  for f in "$tmp/$1/$2"_*; do fig "$f" "$3" "$4"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# label, pattern, key, unit, ratio target (max ratio) or absolute target ("<= N"), for the 35000 row
line() {
  local row="$1" label="$2" p="$3" k="$4" unit="$5" target="${6:-}" a b ratio verdict=""
  a=$(med 0 "$row" "$p" "$k")
  b=$(med 1 "$row" "$p" "$k")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }')
  if [ -n "$target" ]; then
    case "$target" in
      "<= "*) verdict=$(awk -v a="$a" -v t="${target#<= }" 'BEGIN { print (a != "" && a + 0 <= t + 0) ? "holds" : "does not hold" }') ;;
      "= 0") verdict=$(awk -v a="$a" 'BEGIN { print (a != "" && a + 0 == 0) ? "holds" : "does not hold" }') ;;
      *) verdict=$(awk -v r="$ratio" -v t="${target#ratio <= }" 'BEGIN { print (r != "n/a" && r + 0 <= t + 0) ? "holds" : "does not hold" }') ;;
    esac
    target="$target: $verdict"
  fi
  echo "| $label | ${a:-n/a}$unit | ${b:-n/a}$unit | $ratio | $target |"
}
{
  echo "Paired under Xvfb (xcb, 1366 x 768): ${names[0]} against ${names[1]}, $rounds rounds of $seconds s, the"
  echo "order alternating; medians over the rounds; ratio = ${names[0]} / ${names[1]}. $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "nproc $(nproc), load average (1, 5, 15 min) $load_before before, $load_after after."
  for row in "${rows[@]}"; do
    echo
    if [ "$row" = idle ]; then echo "Connected, not sampling:"; else echo "$row lines/s:"; fi
    echo
    echo "| Figure | ${names[0]} | ${names[1]} | ratio | Target |"
    echo "|---|---|---|---|---|"
    t() { if [ "$row" = 35000 ]; then echo "$1"; fi; }
    if [ "$row" != idle ]; then
      line "$row" "lines sent by the simulator" "lines sent" "simulator:" ""
      line "$row" "lines lost" "samples ingested" "lost" "" "$(t '= 0')"
    fi
    line "$row" "console CPU, % of one core (probes left out)" "console CPU" "CPU:" " %" "$(t 'ratio <= 1.2')"
    line "$row" "wake-ups of the event loop a second" "wake-ups of the event loop" "loop:" "" "$(t 'ratio <= 1.0')"
    line "$row" "voluntary context switches of the GUI thread a second" "voluntary context switches" "thread:" ""
    line "$row" "queued calls a second" "events delivered" "calls" ""
    line "$row" "timer events a second" "events delivered" "timers" ""
    line "$row" "socket notifications a second" "events delivered" "notifications" ""
    line "$row" "pixels flushed to the X server a second" "pixels flushed" "server:" ""
    line "$row" "X server CPU, % of one core" "X server CPU" "CPU:" " %"
    line "$row" "display tick interval p99" "display tick interval:" "p99" " ms" "$(t '<= 65')"
    line "$row" "event-loop latency p99" "event-loop latency" "p99" " ms" "$(t '<= 5')"
    line "$row" "peak RSS" "peak RSS" "RSS:" " MB" "$(t 'ratio <= 1.1')"
  done
} | tee "$tmp/table.md"
if [ -n "${BENCH_PAIR_KEEP:-}" ]; then
  mkdir -p "$BENCH_PAIR_KEEP" && cp -r "$tmp"/. "$BENCH_PAIR_KEEP"/
fi
