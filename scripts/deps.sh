#!/usr/bin/env bash
# Installs the Debian packages the console needs, only those that are missing;
# the package lists are refreshed once, and only when something must be installed.
#   scripts/deps.sh          what the shipped Qt 5 build, its tests and tools need
#   scripts/deps.sh --qt6    that and Qt 6's development packages, for -DTARNEL_QT_MAJOR=6
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5serialport5-dev libqcustomplot-dev
  libbenchmark-dev clang libclang-rt-14-dev
  xvfb xauth x11-utils fonts-dejavu-core chromium
  dpkg-dev strace desktop-file-utils lintian appstream linux-perf
  clazy clang-tidy-14
)

for a in "$@"; do
  case "$a" in
    # libqcustomplot-dev carries QCustomPlot for Qt 6 as well (its QCustomPlotQt6 package).
    --qt6) PACKAGES+=(qt6-base-dev qt6-serialport-dev qt6-qpa-plugins) ;;
    *) echo "usage: $0 [--qt6]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
