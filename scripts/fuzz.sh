#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan) and runs each for N seconds
# (default 30) on a copy of its committed corpus. Fails on any crash or report.
# With KEEP_CORPUS=1 the corpus that grew is merged back into fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNEL_FUZZ=ON -DTARNEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/" 2>/dev/null || true
  echo "-- $name for ${secs}s"
  log="$work.log"
  status=0
  "$bin" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 "$work" >"$log" 2>&1 || status=$?
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|Done' "$log" || true
  if [ "$status" -ne 0 ]; then tail -n 60 "$log"; echo "$name failed ($status)"; exit 1; fi
  rm -f "$log"
  if [ "${KEEP_CORPUS:-0}" = 1 ]; then
    mkdir -p "$seeds"
    "$bin" -merge=1 "$seeds" "$work" >/dev/null 2>&1
  fi
  rm -rf "$work"
done
