#!/usr/bin/env bash
# Builds the Release benchmarks (in build-release unless BENCH_BUILD_DIR says otherwise), runs
# them and writes every figure they print to bench/RESULTS.md. Nothing here judges a figure.
#   scripts/bench.sh [--against REV]... [--rounds N] [STREAM_SECONDS]   (default 40 s)
#
# The stream runs show the window on a real X server (Xvfb, the xcb platform, 1366 x 768), as an
# operator's desktop pays for text shaping, X requests and repaints; bench_ingest stays offscreen.
#
# --against REV (may be given more than once) builds REV in a scratch folder
# (BENCH_AGAINST_DIR, default ${TMPDIR:-/tmp}/tarnel-bench-REV), with this checkout's benchmark
# sources so that one harness measures both, and runs every row for this checkout and each REV
# in turn, alternating the order from round to round (--rounds, default 2 with --against, else
# 1). Each column is the median over the rounds; the ratio is this checkout / REV. A shared
# machine drifts by several times from one day to the next: only a ratio from one run compares.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BENCH_BUILD_DIR:-build-release}"
against=()
rounds=""
stream_s=40
while (($#)); do
  case "$1" in
    --against) against+=("$2"); shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) stream_s="$1"; shift ;;
  esac
done
if [ -z "$rounds" ]; then
  if ((${#against[@]})); then rounds=2; else rounds=1; fi
fi
out=bench/RESULTS.md

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}/runtime-$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
targets=(encoder_sim bench_protocol bench_ingest bench_stream)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON "${launcher[@]}" >/dev/null
# The reader's bench needs this checkout's reader: it is not built for the compared revisions.
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" bench_reader

# Each measured build: a name and its build folder. This checkout first.
names=("$(git rev-parse --short HEAD 2>/dev/null || echo this)")
builds=("$dir")
for rev in "${against[@]}"; do
  short=$(git rev-parse --short "$rev^{commit}")
  scratch="${BENCH_AGAINST_DIR:-${TMPDIR:-/tmp}/tarnel-bench-$short}"
  if [ ! -f "$scratch/CMakeLists.txt" ]; then
    mkdir -p "$scratch"
    git archive "$short" | tar -x -C "$scratch"
  fi
  # This checkout's harness measures REV's console code.
  cp bench/CMakeLists.txt bench/bench_*.cpp bench/bench_*.h "$scratch/bench/"
  cmake -S "$scratch" -B "$scratch/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNEL_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "$scratch/build-release" -j"$(nproc)" --target "${targets[@]}"
  names+=("$short")
  builds+=("$scratch/build-release")
done

# shellcheck source=scripts/xvfb-lib.sh
source scripts/xvfb-lib.sh
start_private_xvfb
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

quiet() { grep -v -e 'propagateSizeHints' -e '^QStandardPaths' -e 'XCB error' || true; }
# Every build is fed by this checkout's simulator. A run that fails leaves its figures out
# (n/a in the summary) and the others go on.
case "$dir" in
  /*) sim="$dir/encoder_sim" ;;
  *) sim="$PWD/$dir/encoder_sim" ;;
esac
stream_run() { # build folder, output file, bench_stream arguments...
  local b="$1" f="$2"
  shift 2
  DISPLAY="$xdisplay" QT_QPA_PLATFORM=xcb TARNEL_BENCH_SIM="$sim" TARNEL_BENCH_XSERVER_PID="$xvfb_pid" \
    "$b/bench/bench_stream" "$@" 2>&1 |
    quiet | tee "$f" || echo "bench_stream failed" | tee -a "$f"
}

n=${#names[@]}
for ((r = 1; r <= rounds; ++r)); do
  # Alternate the order: this checkout first in odd rounds, last in even ones.
  order=()
  for ((i = 0; i < n; ++i)); do
    if ((r % 2)); then order+=("$i"); else order+=("$((n - 1 - i))"); fi
  done
  for i in "${order[@]}"; do
    d="$tmp/$i"
    mkdir -p "$d"
    echo "== round $r, ${names[$i]}: bench_ingest"
    "${builds[$i]}/bench/bench_ingest" --ticks 60 --rounds 5 2>&1 | quiet | tee "$d/ingest_$r" ||
      echo "bench_ingest failed" | tee -a "$d/ingest_$r"
  done
  for row in 7300 35000 restart; do
    for i in "${order[@]}"; do
      d="$tmp/$i"
      if [ "$row" = restart ]; then
        echo "== round $r, ${names[$i]}: bench_stream at 35000 lines/s, device restart at 20 s"
        stream_run "${builds[$i]}" "$d/restart_$r" --rate 35000 --seconds "$stream_s" --restart-at 20
      else
        echo "== round $r, ${names[$i]}: bench_stream at $row lines/s"
        stream_run "${builds[$i]}" "$d/stream_${row}_$r" --rate "$row" --seconds "$stream_s"
      fi
    done
  done
done
# Figures that need no comparison: this checkout alone, once.
echo "== bench_protocol"
"$dir/bench/bench_protocol" --benchmark_min_time=1 2>&1 | grep -v '^\*\*\*WARNING' | tee "$tmp/protocol"
echo "== bench_reader"
"$dir/bench/bench_reader" 2>&1 | quiet | tee "$tmp/reader"
for rate in 7300 35000; do
  echo "== bench_stream at $rate lines/s, without readouts and dial"
  stream_run "$dir" "$tmp/0/bare_${rate}_1" --rate "$rate" --seconds 20 --without-readouts
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Taken before the results file is rewritten, which would count as a local change.
revision="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || echo ' with local changes')"
# The encoder_capture section is written by scripts/bench_capture.sh; carry it over.
capture_section=$(awk '/^## encoder_capture$/ { p = 1 } p' "$out" 2>/dev/null || true)
# So is the hand-written section of profiles and notes, up to the next section.
notes_section=$(awk '/^## Profiles and notes$/ { p = 1; print; next } p && /^## / { p = 0 } p' "$out" 2>/dev/null || true)

# Items per second of one Google Benchmark row, in millions.
mps() { awk -v n="$1" '$1 == n { for (i = 1; i <= NF; ++i) if ($i ~ /^items_per_second=/) { v = substr($i, 18); m = v ~ /M\/s$/ ? 1 : (v ~ /k\/s$/ ? 0.001 : (v ~ /G\/s$/ ? 1000 : 1e-6)); sub(/[kMG]?\/s$/, "", v); printf "%.1f M lines/s", v * m } }' "$tmp/protocol"; }
# One figure of one output: the word after `key` on the first line holding `pattern`.
# `key` may be several words.
fig() { awk -v p="$2" -v k="$3" 'BEGIN { m = split(k, w, " ") } index($0, p) { for (i = 1; i + m <= NF; ++i) { for (j = 1; j <= m && $(i + j - 1) == w[j]; ++j); if (j > m) { v = $(i + m); gsub(/[^0-9.+-]/, "", v); print v; exit } } }' "$1"; }
# The median of one figure over the rounds of build $1 in files $2_<round>.
med() {
  local i="$1" prefix="$2" p="$3" k="$4" f
  for f in "$tmp/$i/${prefix}"_*; do if [ -f "$f" ]; then fig "$f" "$p" "$k"; fi; done |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# A figure with its unit, or n/a.
cell() { if [ -n "$1" ]; then printf '%s%s' "$1" "$2"; else printf 'n/a'; fi; }
# A summary row: label, file prefix, line pattern, key, unit, target. One column per build,
# then the ratio of this checkout to each other build.
row() {
  local label="$1" prefix="$2" p="$3" k="$4" unit="$5" target="$6" i line v0 v
  v0=$(med 0 "$prefix" "$p" "$k")
  line="| $label | $(cell "$v0" "$unit")"
  for ((i = 1; i < n; ++i)); do
    v=$(med "$i" "$prefix" "$p" "$k")
    line+=" | $(cell "$v" "$unit")"
  done
  for ((i = 1; i < n; ++i)); do
    v=$(med "$i" "$prefix" "$p" "$k")
    line+=" | $(awk -v a="$v0" -v b="$v" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }')"
  done
  echo "$line | $target |"
}
# Empty cells for the other builds and the ratios of a row measured on this checkout alone.
blanks() { local i; for ((i = 1; i < 2 * n - 1; ++i)); do printf ' | '; done; }

{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\`; every figure below was printed by the benchmarks of this run."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- Machine: nproc $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "- Load average (1, 5, 15 min): $load_before before, $load_after after (the machine is shared)"
  echo "- Revision: $revision"
  echo "- Build: Release, \`$dir\`; Qt $(qmake -query QT_VERSION 2>/dev/null || echo 5); bench_ingest offscreen, bench_stream on Xvfb with the xcb platform; window 1366 x 768"
  if ((n > 1)); then
    echo "- Compared with: ${names[*]:1} (built with this checkout's benchmark sources); $rounds rounds, the order alternating; each figure is the median over the rounds; ratio = ${names[0]} / the other"
  fi
  echo
  echo "## Summary"
  echo
  header="| Figure | ${names[0]}"
  rule="|---|---"
  for ((i = 1; i < n; ++i)); do header+=" | ${names[$i]}"; rule+="|---"; done
  for ((i = 1; i < n; ++i)); do header+=" | ratio to ${names[$i]}"; rule+="|---"; done
  echo "$header | Target |"
  echo "$rule|---|"
  echo "| Sample line decoding, one core | $(mps BM_SampleLine)$(blanks) | >= 10 M lines/s |"
  echo "| Drain: cutting and decoding mixed lines | $(mps BM_DrainCutAndDecode)$(blanks) | >= 3 M lines/s |"
  echo "| Reader, steady stream 2.5 ms apart: write to batch p50 / p99 / max | $(awk '/write to batch/ { print $5 " / " $8 " / " $11 " ms" }' "$tmp/reader")$(blanks) | |"
  row "Page arithmetic and history ring" ingest page_arithmetic median " samples/s" ">= 10,000,000 samples/s"
  row "_on_batch_ready, one-record batches, queued, readouts and dial (drains of 20 ms)" ingest "batches drain 20 ms" median " samples/s" ">= 105,000 samples/s"
  row "The same with drains of 3 ms" ingest "batches drain 3 ms" median " samples/s" ""
  for kind in rotor noisy; do
    for points in 73000 350000; do
      target=""
      if [ "$points" = 350000 ]; then
        if [ "$kind" = rotor ]; then target="<= 5 ms median"; else target="<= 20 ms median"; fi
      fi
      row "Display tick, $kind data, $points points/curve: median" ingest "display_tick $kind $points " median " ms" "$target"
      row "Display tick, $kind data, $points points/curve: GUI thread CPU, median" ingest "display_tick $kind $points " "cpu median" " ms" ""
    done
  done
  row "Display tick, rotor data, 350,000 points/curve, after a device restart: median" ingest "display_tick rotor-restart 350000 " median " ms" "<= 1.5 x the rotor median"
  row "Display tick, rotor data, 350,000 points/curve, after a device restart: GUI thread CPU, median" ingest "display_tick rotor-restart 350000 " "cpu median" " ms" ""
  for rate in 7300 35000 restart; do
    if [ "$rate" = restart ]; then
      label="Stream 35000 lines/s, device restart"
      prefix=restart
      cpu_target="<= 1.2 x the 35000 run"
    else
      label="Stream $rate lines/s"
      prefix="stream_$rate"
      if [ "$rate" = 7300 ]; then cpu_target="<= 10 %"; else cpu_target="<= 20 %"; fi
    fi
    row "$label: lines sent by the simulator" "$prefix" "lines sent" simulator: "" ""
    row "$label: lines lost (sent - ingested)" "$prefix" "samples ingested" lost "" "0"
    row "$label: console CPU, % of one core" "$prefix" "console CPU" CPU: " %" "$cpu_target"
    row "$label: console CPU per line ingested" "$prefix" "console CPU" line: " us" ""
    row "$label: event-loop latency p50" "$prefix" "event-loop latency" p50 " ms" ""
    row "$label: event-loop latency p99" "$prefix" "event-loop latency" p99 " ms" "<= 10 ms"
    row "$label: display tick interval p99" "$prefix" "display tick interval" p99 " ms" "<= 65 ms"
    row "$label: peak RSS" "$prefix" "peak RSS" RSS: " MB" "<= 100 MiB (104.9 MB)"
    if [ "$rate" != restart ]; then
      row "$label: repaints of the dial per second" "$prefix" "repaints of the dial" dial: "" ""
      row "$label: RSS growth, end of page 2 to end of run" "$prefix" "RSS growth" "end:" " MB" "<= 10 MB"
      row "$label: console CPU without readouts and dial (20 s)" "bare_$rate" "console CPU" CPU: " %" ""
    fi
  done
  echo
  echo "Stream runs sample for $stream_s s with the simulator at --time-scale 1 and 1 ms chunks, the"
  echo "window on Xvfb (xcb platform). The event-loop latency is how long a call posted to the GUI"
  echo "thread every 20 ms from another thread waited to run: what a click meets. The RSS growth"
  echo "compares the end of the second page with the end of the run, both at a full page. In the"
  echo "restart run the simulated device's clock goes back to 0 after 20 s of its own time: from then"
  echo "on its samples join the current page left of the view. The restart tick row appends, before"
  echo "each tick, samples 5 s before the page. The runs without readouts and dial (this checkout"
  echo "only) hand the batches to the page arithmetic and history ring alone. The tick rows give the"
  echo "wall time and the GUI thread's CPU time; the CPU time is less disturbed by other work on"
  echo "the machine."
  if [ -n "$notes_section" ]; then
    echo
    echo "$notes_section"
  fi
  echo
  echo "## bench_protocol"
  echo
  echo '```'
  cat "$tmp/protocol"
  echo '```'
  echo
  echo "## bench_reader"
  echo
  echo '```'
  cat "$tmp/reader"
  echo '```'
  for ((i = 0; i < n; ++i)); do
    for f in "$tmp/$i"/ingest_* "$tmp/$i"/stream_7300_* "$tmp/$i"/stream_35000_* "$tmp/$i"/restart_* "$tmp/$i"/bare_*; do
      [ -f "$f" ] || continue
      base=$(basename "$f")
      echo
      echo "## ${names[$i]}: ${base%_*}, round ${base##*_}"
      echo
      echo '```'
      cat "$f"
      echo '```'
    done
  done
  if [ -n "$capture_section" ]; then
    echo
    echo "$capture_section"
  fi
} >"$out"
echo "Wrote $out"
