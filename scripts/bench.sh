#!/usr/bin/env bash
# Builds the Release benchmarks (in build-release unless BENCH_BUILD_DIR says otherwise), runs
# them and writes every figure they print to bench/RESULTS.md. Nothing here judges a figure.
#   scripts/bench.sh [STREAM_SECONDS]   (default 40: two pages, then 20 s more)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BENCH_BUILD_DIR:-build-release}"
stream_s="${1:-40}"
out=bench/RESULTS.md

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}/runtime-$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target encoder_sim bench_protocol bench_ingest bench_stream \
  bench_reader

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== bench_protocol"
"$dir/bench/bench_protocol" --benchmark_min_time=1 2>&1 | grep -v '^\*\*\*WARNING' | tee "$tmp/protocol"
echo "== bench_reader"
"$dir/bench/bench_reader" 2>&1 | grep -v -e '^QStandardPaths' | tee "$tmp/reader"
echo "== bench_ingest"
"$dir/bench/bench_ingest" 2>&1 | grep -v -e '^QStandardPaths' | tee "$tmp/ingest"
for rate in 7300 35000; do
  echo "== bench_stream at $rate lines/s"
  "$dir/bench/bench_stream" --rate "$rate" --seconds "$stream_s" 2>&1 \
    | grep -v -e 'propagateSizeHints' -e '^QStandardPaths' | tee "$tmp/stream_$rate"
done
echo "== bench_stream at 35000 lines/s, the device restarting after 20 s of its time"
"$dir/bench/bench_stream" --rate 35000 --seconds "$stream_s" --restart-at 20 2>&1 \
  | grep -v -e 'propagateSizeHints' -e '^QStandardPaths' | tee "$tmp/restart_35000"
for rate in 7300 35000; do
  echo "== bench_stream at $rate lines/s, without readouts and dial"
  "$dir/bench/bench_stream" --rate "$rate" --seconds 20 --without-readouts 2>&1 \
    | grep -v -e 'propagateSizeHints' -e '^QStandardPaths' | tee "$tmp/bare_$rate"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Taken before the results file is rewritten, which would count as a local change.
revision="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || echo ' with local changes')"
# The encoder_capture section is written by scripts/bench_capture.sh; carry it over.
capture_section=$(awk '/^## encoder_capture$/ { p = 1 } p' "$out" 2>/dev/null || true)

# Items per second of one Google Benchmark row, in millions.
mps() { awk -v n="$1" '$1 == n { for (i = 1; i <= NF; ++i) if ($i ~ /^items_per_second=/) { v = substr($i, 18); m = v ~ /M\/s$/ ? 1 : (v ~ /k\/s$/ ? 0.001 : (v ~ /G\/s$/ ? 1000 : 1e-6)); sub(/[kMG]?\/s$/, "", v); printf "%.1f M lines/s", v * m } }' "$tmp/protocol"; }
# The figure after `key` on the line matching `pattern` of `file`.
fig() { awk -v p="$2" -v k="$3" 'index($0, p) { for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); exit } }' "$1"; }
tick() { awk -v p="display_tick $1 $2 " 'index($0, p) { for (i = 1; i < NF; ++i) { if ($i == "median") m = $(i + 1); if ($i == "p95") q = $(i + 1) } print m " ms (p95 " q " ms)"; exit }' "$tmp/ingest"; }
stream() { # rate, what [file prefix]
  local f="$tmp/${3:-stream}_$1"
  case "$2" in
    sent) awk '/lines sent/ { print $6 " (" substr($7, 2) " of the lines due)" }' "$f" ;;
    ingested) awk '/samples ingested/ { print $6 ", lost " $NF }' "$f" ;;
    cpu) awk '/console CPU/ { print $3 " of one core" }' "$f" ;;
    tick) awk '/tick interval/ { print $5 " / " $8 " ms" }' "$f" ;;
    peak) awk '/peak RSS/ { print $3 " MB" }' "$f" ;;
    paints) awk '/repaints of the dial/ { print $5 " per second" }' "$f" ;;
    growth) awk '/RSS growth/ { for (i = 1; i <= NF; ++i) if ($i == "end:") print $(i + 1) " MB" }' "$f" ;;
  esac
}

{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh\`; every figure below was printed by the benchmarks of this run."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- Machine: nproc $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "- Load average (1, 5, 15 min): $load_before before, $load_after after (the machine is shared)"
  echo "- Revision: $revision"
  echo "- Build: Release, \`$dir\`; Qt $(qmake -query QT_VERSION 2>/dev/null || echo 5), platform offscreen, window 1366 x 768"
  echo
  echo "## Summary"
  echo
  echo "| Figure | Measured | Target |"
  echo "|---|---|---|"
  echo "| Sample line decoding, one core | $(mps BM_SampleLine) | >= 10 M lines/s |"
  echo "| Drain: cutting and decoding mixed lines | $(mps BM_DrainCutAndDecode) | >= 3 M lines/s |"
  echo "| Reader, steady stream 2.5 ms apart: write to batch p50 / p99 / max | $(awk '/write to batch/ { print $5 " / " $8 " / " $11 " ms" }' "$tmp/reader") | |"
  echo "| Page arithmetic and history ring | $(fig "$tmp/ingest" page_arithmetic median) samples/s | >= 10,000,000 samples/s |"
  echo "| _on_batch_ready, one-record batches, queued, readouts and dial (drains of 20 ms, as the reader drains a steady stream) | $(fig "$tmp/ingest" "batches drain 20 ms" median) samples/s | >= 105,000 samples/s |"
  echo "| The same with drains of 3 ms (more repaints per sample) | $(fig "$tmp/ingest" "batches drain 3 ms" median) samples/s | |"
  echo "| Display tick, rotor data, 73,000 points/curve | $(tick rotor 73000) | |"
  echo "| Display tick, rotor data, 350,000 points/curve | $(tick rotor 350000) | <= 5 ms median |"
  echo "| Display tick, noisy data, 73,000 points/curve | $(tick noisy 73000) | |"
  echo "| Display tick, noisy data, 350,000 points/curve | $(tick noisy 350000) | <= 20 ms median |"
  echo "| Display tick, rotor data, 350,000 points/curve, after a device restart | $(tick rotor-restart 350000) | <= 1.5 x the rotor median |"
  for rate in 7300 35000; do
    if [ "$rate" = 7300 ]; then cpu_target="<= 20 %"; else cpu_target="<= 40 %"; fi
    echo "| Stream $rate lines/s: lines sent by the simulator | $(stream $rate sent) | |"
    echo "| Stream $rate lines/s: samples ingested | $(stream $rate ingested) | ingested = sent |"
    echo "| Stream $rate lines/s: console CPU | $(stream $rate cpu) | $cpu_target |"
    echo "| Stream $rate lines/s: console CPU without readouts and dial (20 s) | $(stream $rate cpu bare) | |"
    echo "| Stream $rate lines/s: tick interval p50 / p99 | $(stream $rate tick) | p99 <= 90 ms |"
    echo "| Stream $rate lines/s: repaints of the dial | $(stream $rate paints) | |"
    echo "| Stream $rate lines/s: peak RSS | $(stream $rate peak) | |"
    echo "| Stream $rate lines/s: RSS growth, end of page 2 to end of run | $(stream $rate growth) | <= 10 MB |"
  done
  echo "| Stream 35000 lines/s, device restart: samples ingested | $(stream 35000 ingested restart) | ingested = sent |"
  echo "| Stream 35000 lines/s, device restart: console CPU | $(stream 35000 cpu restart) | |"
  echo "| Stream 35000 lines/s, device restart: tick interval p50 / p99 | $(stream 35000 tick restart) | p99 <= 90 ms |"
  echo
  echo "Stream runs sample for $stream_s s with the simulator at --time-scale 1 and 1 ms chunks; the"
  echo "RSS growth compares the end of the second page with the end of the run, both at a full page."
  echo "In the restart run the simulated device's clock goes back to 0 after 20 s of its own time:"
  echo "from then on its samples join the current page left of the view, and that page grows for"
  echo "the rest of the run. The restart tick row appends, before each tick, samples 5 s before the page."
  echo "The runs without readouts and dial hand the batches to the page arithmetic and history ring"
  echo "alone; their difference from the normal runs is the cost of writing the readouts and the dial."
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
  echo
  echo "## bench_ingest"
  echo
  echo '```'
  cat "$tmp/ingest"
  echo '```'
  for rate in 7300 35000; do
    echo
    echo "## bench_stream --rate $rate --seconds $stream_s"
    echo
    echo '```'
    cat "$tmp/stream_$rate"
    echo '```'
  done
  echo
  echo "## bench_stream --rate 35000 --seconds $stream_s --restart-at 20"
  echo
  echo '```'
  cat "$tmp/restart_35000"
  echo '```'
  for rate in 7300 35000; do
    echo
    echo "## bench_stream --rate $rate --seconds 20 --without-readouts"
    echo
    echo '```'
    cat "$tmp/bare_$rate"
    echo '```'
  done
  if [ -n "$capture_section" ]; then
    echo
    echo "$capture_section"
  fi
} >"$out"
echo "Wrote $out"
