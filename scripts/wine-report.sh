#!/usr/bin/env bash
# The report of the Windows build under wine, against the native build's:
#   scripts/wine-report.sh DIST_DIR
# DIST_DIR is the unpacked zip. encoder_report.exe answers --help with its usage (exit code 0),
# refuses a missing file (2) and a file without a valid row (3), and evaluates a small capture
# (2 s at rest, then 3 s at 600 rpm with an angle error of order 2, at 2,000 rows/s), started from
# another working directory: it must end with code 0 and write index.html, report.json and the
# same PNG files, of the same sizes, as the native encoder_report on the same file, and its
# report.json must hold the same keys, counts and figures (to a relative 1e-6: the two builds'
# maths libraries may round the last digits apart). Last, headless Chromium opens the Windows
# build's page and every picture in it must decode.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist="$(cd "$1" && pwd)"
[ -f "$dist/encoder_report.exe" ] || { echo "no encoder_report.exe in $dist" >&2; exit 1; }

scripts/deps.sh
source scripts/wine-lib.sh
wine_packages wine wine64 fonts-wine xvfb xauth cmake ninja-build python3

echo "-- encoder_report (native build)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 19 cmake --build build --target encoder_report >/dev/null
native="$root/build/encoder_report"

unset QT_QPA_PLATFORM ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-report-XXXXXX")
wine_env "$tmp"
xvfb_pid=""
trap wine_test_cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- encoder_report.exe"; tr -d '\r' <"$tmp/win.out" 2>/dev/null | tail -n 20
  exit 1
}

# Qt's Windows platform, which the report's pictures are drawn on, wants wine's user32 and so a
# display.
start_xvfb "$tmp"
new_wine_prefix "$tmp"

awk 'BEGIN {
  print "t_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm"
  rate = 2000; turn = 1048576; pi = atan2(0, -1)
  for (i = 0; i < 2 * rate; i++) {
    a = 300000 + (i * 7) % 5 - 2
    printf "%d,%.3f,%d,0,0,0,0\n", int(i * 1000 / rate), int(i * 1000 / rate) / 1000, a
  }
  speed = 5369   # 600 rpm in speed counts (60000000 / 2^29 rpm each)
  per_row = 600 * turn / 60 / rate
  for (j = 0; j < 3 * rate; j++) {
    travel = 300000 + per_row * j
    th = 2 * pi * (travel % turn) / turn
    p = int(travel + 16 * sin(2 * th))
    t = 2000 + int(j * 1000 / rate)
    printf "%d,%.3f,%d,0,%d,%d,0\n", t, t / 1000, p % turn, int(p / turn), speed
  }
}' >"$tmp/bench.csv"
printf 't_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm\n1,0.001,x,0,0,0,0\n' >"$tmp/none.csv"
mkdir -p "$tmp/cwd"
exe=(wine "$dist/encoder_report.exe")

echo "-- encoder_report.exe --help"
status=0
(cd "$tmp/cwd" && timeout 120 "${exe[@]}" --help) >"$tmp/win.out" 2>&1 || status=$?
((status == 0)) || fail "--help: exit code $status"
tr -d '\r' <"$tmp/win.out" | grep -q '^usage: encoder_report FILE.csv' || fail "--help printed no usage"
echo "ok: usage, exit code 0"

echo "-- encoder_report.exe on a missing file and on a file without a valid row"
status=0
(cd "$tmp/cwd" && timeout 120 "${exe[@]}" "$(winepath -w "$tmp/missing.csv")") >"$tmp/win.out" 2>&1 ||
  status=$?
((status == 2)) || fail "a missing file: exit code $status, not 2"
status=0
(cd "$tmp/cwd" && timeout 120 "${exe[@]}" "$(winepath -w "$tmp/none.csv")" -o "$(winepath -w "$tmp/none")") \
  >"$tmp/win.out" 2>&1 || status=$?
((status == 3)) || fail "a file without a valid row: exit code $status, not 3"
echo "ok: exit codes 2 and 3"

echo "-- the same capture through both builds"
"$native" "$tmp/bench.csv" -o "$tmp/native" >"$tmp/native.out" 2>&1 ||
  { cat "$tmp/native.out"; fail "the native encoder_report failed"; }
t0=$SECONDS
status=0
(cd "$tmp/cwd" && timeout 300 "${exe[@]}" "$(winepath -w "$tmp/bench.csv")" -o "$(winepath -w "$tmp/win")") \
  >"$tmp/win.out" 2>&1 || status=$?
((status == 0)) || fail "encoder_report.exe on the capture: exit code $status"
echo "ok: exit code 0 in $((SECONDS - t0)) s"
tr -d '\r' <"$tmp/win.out" | sed 's/^/  /'
[ -s "$tmp/win/index.html" ] || fail "no index.html"
[ -s "$tmp/win/report.json" ] || fail "no report.json"
python3 - "$tmp/native" "$tmp/win" <<'PY' || fail "the Windows report differs from the native one"
import json, os, struct, sys

native, win = sys.argv[1], sys.argv[2]

def pngs(d):
    out = {}
    for name in sorted(os.listdir(d)):
        if name.endswith(".png"):
            with open(os.path.join(d, name), "rb") as f:
                head = f.read(24)
            out[name] = struct.unpack(">II", head[16:24])
    return out

a, b = pngs(native), pngs(win)
if a != b:
    sys.exit(f"pictures: native {a}, Windows {b}")
print(f"ok: the same {len(a)} pictures, of the same sizes: {', '.join(a)}")
with open(os.path.join(win, "index.html"), encoding="utf-8") as f:
    page = f.read()
if page.count("data:image/png;base64,") != len(b):
    sys.exit("index.html does not embed each picture")

def same(x, y, path):
    if isinstance(x, dict):
        if not isinstance(y, dict) or sorted(x) != sorted(y):
            sys.exit(f"{path}: keys {sorted(x)} and {y if not isinstance(y, dict) else sorted(y)}")
        for k in x:
            # An order below its threshold has no phase to speak of: the two builds' rounding
            # turns a sine of nothing either way.
            if k == "phase_deg" and x.get("detected") is False and y.get("detected") is False:
                continue
            same(x[k], y[k], f"{path}.{k}")
    elif isinstance(x, list):
        if not isinstance(y, list) or len(x) != len(y):
            sys.exit(f"{path}: {len(x)} entries and {len(y) if isinstance(y, list) else y}")
        for i, (u, v) in enumerate(zip(x, y)):
            same(u, v, f"{path}[{i}]")
    elif isinstance(x, (int, float)) and not isinstance(x, bool):
        if not isinstance(y, (int, float)) or abs(x - y) > 1e-6 * max(1.0, abs(x), abs(y)):
            sys.exit(f"{path}: {x} and {y}")
    elif x != y:
        sys.exit(f"{path}: {x!r} and {y!r}")

with open(os.path.join(native, "report.json")) as f:
    n = json.load(f)
with open(os.path.join(win, "report.json")) as f:
    w = json.load(f)
# What names the run, not the capture: its time, and the paths as each system gives them.
for run in (n, w):
    for key in ("written_utc", "path", "options"):
        run["source"].pop(key)
same(n, w, "report")
print(f"ok: report.json the same (SHA-256 {w['source']['sha256'][:12]}…): {w['rows']} rows, {len(w['standstill'])} standstill and "
      f"{len(w['constant_speed'])} constant-speed segments, {len(w['glitches'])} glitches")
PY
# The Windows build's page in a browser: every picture it embeds decodes.
profile="$tmp/chromium-profile"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync "--user-data-dir=$profile")
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
loaded=$(timeout 120 chromium "${flags[@]}" --dump-dom "file://$tmp/win/index.html" 2>/dev/null |
  grep -o 'data-pictures-loaded="[0-9]* of [0-9]*"' || true)
pictures=$(find "$tmp/win" -name '*.png' | wc -l)
[ "$loaded" = "data-pictures-loaded=\"$pictures of $pictures\"" ] ||
  fail "the page in Chromium: ${loaded:-no count of loaded pictures}, $pictures pictures written"
echo "ok: the page in headless Chromium shows all $pictures pictures"
echo "wine report test passed"
