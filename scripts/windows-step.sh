#!/usr/bin/env bash
# The Windows step of ./test.sh: the cross build, the zip, the installer and their tests under
# wine (scripts/windows-cross.sh).
#   scripts/windows-step.sh [SECONDS_USED]
# SECONDS_USED is how long the run has taken so far (0 when left out). Where Qt for Windows is
# not in the cache, it is built there first if this machine can afford it: at least
# TARNEL_WIN_MIN_CORES cores, and an estimate of the build that still ends the run well inside
# CI's 90 minutes. Otherwise the step is skipped with the cores found, the threshold and the
# estimate. Prints the time of the Qt build and of the rest.
#
# Environment (besides those of scripts/windows-cross.sh):
#   TARNEL_WIN_MIN_CORES    fewest cores on which Qt for Windows is built (default 4)
#   TARNEL_WIN_CORES        cores to plan with (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
used="${1:-0}"

cache="${TARNEL_WIN_CACHE:-/var/cache/tarnel_dovova}"
win_qt="${TARNEL_WIN_QT:-$cache/win64-qt-5.15.8}"
cores="${TARNEL_WIN_CORES:-$(nproc)}"
# Two cores took 2911 s for Qt alone (half of CI's time); four took 408 s.
min_cores="${TARNEL_WIN_MIN_CORES:-4}"
# CI ends a run at 5400 s; the Qt build starts only if its estimate ends the run by this time.
run_budget=4500

# Qt's cold build, measured here with 15 and with 4 jobs: configure, install and the small
# stages take some 110 s on one core, the compile some 45 s plus 1030 core-seconds. Half as much
# again, so that a loaded machine still keeps to its estimate.
qt_serial_s=240
qt_core_s=1600
# The rest of the step in a fresh clone, cold: 136 s on 15 cores, most of it the tests under wine.
rest_s=$((150 + 600 / cores))

qt_estimate() { echo $((qt_serial_s + qt_core_s / $1)); }

t0=$SECONDS
qt_s=0
if [ ! -f "$win_qt/.complete" ]; then
  estimate=$(qt_estimate "$cores")
  why=""
  if ((cores < min_cores)); then
    why="$cores cores here, at least $min_cores needed to build it within CI's 90 minutes"
    why+=" (estimated $estimate s here; 2 shared cores once took 2911 s)"
  elif ((used + estimate + rest_s > run_budget)); then
    why="the run has taken $used s, and building it (estimated $estimate s on $cores cores) with"
    why+=" the rest of the step ($rest_s s) would pass $run_budget s"
  fi
  if [ -n "$why" ]; then
    echo "skipped: no Qt for Windows in $win_qt: $why"
    exit 0
  fi
  echo "-- Qt for Windows is not in $win_qt: building it ($cores cores, estimated $estimate s)"
  # Qt's configure and build run their own tools on the host: no offscreen platform or
  # sanitizer options of the run's reach them.
  (unset QT_QPA_PLATFORM ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
   timeout $((4 * estimate)) scripts/windows-cross.sh --qt-only)
  qt_s=$((SECONDS - t0))
fi

t1=$SECONDS
# The smoke test's picture goes to build-win64/; docs/ is refreshed only on request.
(unset QT_QPA_PLATFORM ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TARNEL_WIN_SCREENSHOT
 timeout 2400 scripts/windows-cross.sh)
rest=$((SECONDS - t1))
if ((qt_s > 0)); then
  echo "Windows step: $((SECONDS - t0)) s (Qt for Windows built in $qt_s s, the rest $rest s)"
else
  echo "Windows step: $rest s (Qt for Windows from the cache)"
fi
