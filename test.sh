#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest:
# the normal build, a 3-minute soak of the Release console, clazy and clang-tidy over its
# sources, the same tests under AddressSanitizer + UBSan, and short fuzzing runs. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

echo "== documentation"
scripts/docs-check.sh

echo "== build and test"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== 3-minute soak"
# A step of its own rather than a CTest test: it holds three minutes of wall time that would
# stretch every parallel CTest run, and it needs the Release build (no benchmarks under the
# sanitizers). The compressed schedule pulls the cable twice and restarts the device four
# times; --check asserts only what does not depend on the machine's speed.
t0=$SECONDS
scripts/soak.sh --minutes 3 --compressed --check --out build-release/soak-check
echo "soak step: $((SECONDS - t0)) s"

echo "== analyzers (clazy and clang-tidy)"
t0=$SECONDS
scripts/analyze.sh build
echo "analyzer step: $((SECONDS - t0)) s"

echo "== Debian package"
t0=$SECONDS
scripts/deb.sh build
echo "package step: $((SECONDS - t0)) s"

echo "== Qt 6 build and test"
# Qt 5.15 is the shipped build; the same sources must build and pass every suite with Qt 6.
t0=$SECONDS
scripts/deps.sh --qt6
scripts/build.sh build-qt6 -DTARNEL_QT_MAJOR=6
t1=$SECONDS
(cd build-qt6 && ctest --output-on-failure -j"$jobs" --timeout 900)
echo "Qt 6 step: $((SECONDS - t0)) s (packages and build $((t1 - t0)) s, tests $((SECONDS - t1)) s)"

echo "== sanitizer build and test"
scripts/build.sh build-asan -DTARNEL_SANITIZE=ON -DTARNEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Leak suppressions belong to LSan alone: ASan rejects their "leak:" lines. The quarantine of
# freed blocks is kept small: at its default (256 MB) freed memory stays resident, and the
# suites that check memory over a long stream would take it for growth.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:quarantine_size_mb=16"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 1800)

if command -v clang++ >/dev/null; then
  echo "== fuzzing smoke runs"
  scripts/fuzz.sh 30
fi
echo "== Windows cross build and wine smoke test"
# The operators' platform: on a machine without Qt for Windows in its cache, the step builds it
# first where the cores allow it within CI's time, and says why it skips otherwise.
scripts/windows-step.sh "$SECONDS"
echo "All tests passed."
