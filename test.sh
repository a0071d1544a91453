#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest:
# the normal build, the same tests under AddressSanitizer + UBSan, and short
# fuzzing runs. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

echo "== build and test"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== sanitizer build and test"
scripts/build.sh build-asan -DTARNEL_SANITIZE=ON -DTARNEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Leak suppressions belong to LSan alone: ASan rejects their "leak:" lines.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 1800)

if command -v clang++ >/dev/null; then
  echo "== fuzzing smoke runs"
  scripts/fuzz.sh 30
fi
echo "All tests passed."
