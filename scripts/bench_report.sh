#!/usr/bin/env bash
# encoder_report end to end against pandas' read_csv loading the same capture, on a Release
# build: synthetic captures of 35,000 lines/s with glitches, gaps and restarts, the two
# programs in turn (A B A B ...), each pair's wall-time ratio and encoder_report's peak RSS.
# encoder_report runs with everything it does: the limits of docs/magnetic-20bit.limits (its
# verdict), the page, its pictures and every export.
#   scripts/bench_report.sh [ROWS ...]   (default: 10000000 paired, two of them compared and
#                                         paired, then 30000000 alone)
# PAIRS (default 5) pairs per size; BENCH_DIR (default /tmp/tarnel-bench-report) keeps the
# captures between runs; BENCH_BUILD_DIR (default build-release) the build. BENCH_OLD, an older
# build's encoder_report, runs before each pair on the same arguments (old, new, read_csv).
set -euo pipefail
cd "$(dirname "$0")/.."

# pandas only when missing, as scripts/deps.sh installs its packages.
if ! dpkg-query -W -f='${Status}' python3-pandas 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends python3-pandas
fi

build="${BENCH_BUILD_DIR:-build-release}"
BUILD_TARGETS="encoder_report bench_report" scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release \
  -DTARNEL_BENCH=ON
dir="${BENCH_DIR:-/tmp/tarnel-bench-report}"
mkdir -p "$dir"

echo "revision $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) processors," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
run_size() { # rows, python (empty: encoder_report alone), [second capture: a comparison]
  local f="$dir/capture-$1.csv"
  [ -f "$f" ] || "$build/bench/bench_report" --generate "$f" --rows "$1"
  local second=()
  if [ -n "${3:-}" ]; then
    second=(--second "$3")
    echo "== $1 rows, $(du -m "$f" | cut -f1) MB, compared with $(basename "$3")"
  else
    echo "== $1 rows, $(du -m "$f" | cut -f1) MB"
  fi
  local old=()
  if [ -n "${BENCH_OLD:-}" ]; then old=(--old "$BENCH_OLD"); fi
  "$build/bench/bench_report" --compare "$f" --report "$build/encoder_report" \
    --python "$2" --pairs "${PAIRS:-5}" --limits docs/magnetic-20bit.limits "${second[@]}" \
    "${old[@]}"
}
if (($#)); then
  for rows in "$@"; do run_size "$rows" /usr/bin/python3; done
else
  run_size 10000000 /usr/bin/python3
  # Before and after: two captures of 10 M rows (the same one twice) side by side.
  run_size 10000000 /usr/bin/python3 "$dir/capture-10000000.csv"
  # An hour is 126 M rows: the memory must not grow with the length.
  run_size 30000000 ""
fi
