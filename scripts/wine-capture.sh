#!/usr/bin/env bash
# The recorder of the Windows build under wine, against the simulator:
#   scripts/wine-capture.sh DIST_DIR
# DIST_DIR is the unpacked zip; the helpers come from build-win64/console/smoke/.
# The simulator's pseudo-terminal is mapped to COM5 as in the smoke test, and encoder_capture.exe
# records from it for a few seconds, started from another working directory. It must end with
# code 0, having sent S and T, and its CSV must hold one row per sample line the simulator sent
# while it recorded, less those still in flight at the stop, each row read back and written
# again as the recorder writes it for its counts, in time order (capture_check, the oracle of the
# recorder's own suite).
#
# The recorder gets the two test-only helpers the console's smoke test gets (scripts/wine-smoke.sh):
# the modem-line answers preloaded into wine, and the completion of the serial wait, which the
# recorder, loading no Qt plugin, gets from serial_wait_completion.dll, loaded into it by
# start_with_dll.exe before its own code runs. TARNEL_WINE_SERIAL_AS_IS=1 leaves both out: the
# recorder then receives nothing (or hangs in open), and the test must fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist="$(cd "$1" && pwd)"
helpers="$root/build-win64/console/smoke"
port=COM5
rate=1000
seconds=5
# Sample lines the recorder may miss at its stop: those sent between its last read and the stop
# command reaching the simulator (a tenth of a second of the stream).
in_flight_max=100
[ -f "$dist/encoder_capture.exe" ] || { echo "no encoder_capture.exe in $dist" >&2; exit 1; }
for f in start_with_dll.exe serial_wait_completion.dll; do
  [ -f "$helpers/$f" ] || { echo "no $f in $helpers" >&2; exit 1; }
done

# The simulator and the checker are built natively: the native build's packages first.
scripts/deps.sh
source scripts/wine-lib.sh
wine_packages wine wine64 fonts-wine xvfb xauth cmake ninja-build

echo "-- simulator and capture checker (native build)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 19 cmake --build build --target encoder_sim pty_modem_lines capture_check >/dev/null
shim="$root/build/pty_modem_lines.so"
check="$root/build/tests/capture_check"
for f in "$shim" "$check"; do [ -f "$f" ] || { echo "no $f" >&2; exit 1; }; done

unset QT_QPA_PLATFORM TARNEL_EXTRA_PORTS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-capture-XXXXXX")
wine_env "$tmp"
xvfb_pid="" sim_pid=""

trap wine_test_cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- recorder's messages"; tail -n 20 "$tmp/capture.err" 2>/dev/null
  echo "---- simulator"; cat "$tmp/sim.log" 2>/dev/null
  exit 1
}

# Wine's user32, which Qt's event loop uses, wants a display even for a console program.
start_xvfb "$tmp"
new_wine_prefix "$tmp"

echo "-- simulator on a pseudo-terminal, mapped to $port"
"$root/build/encoder_sim" --link "$tmp/sim-port" --persist --log-commands --rate "$rate" --noise \
  >"$tmp/sim.log" 2>&1 &
sim_pid=$!
wait_for 30 "simulator port up" test -e "$tmp/sim-port"
map_serial_port "$port" "$tmp/sim-port"

echo "-- encoder_capture.exe $port --seconds $seconds"
mkdir -p "$tmp/cwd"
capture=(wine "$helpers/start_with_dll.exe" "$(winepath -w "$helpers/serial_wait_completion.dll")"
  "$(winepath -w "$dist/encoder_capture.exe")")
preload=(env LD_PRELOAD="$shim")
if [ "${TARNEL_WINE_SERIAL_AS_IS:-0}" = 1 ]; then
  echo "serial as wine has it: no modem-line answers, no completion of the serial wait"
  capture=(wine "$dist/encoder_capture.exe")
  preload=()
fi
status=0
(cd "$tmp/cwd" && exec "${preload[@]}" timeout 90 "${capture[@]}" "$port" --seconds "$seconds" \
  -o "$(winepath -w "$tmp/capture.csv")") >"$tmp/capture.out" 2>"$tmp/capture.err" || status=$?
tr -d '\r' <"$tmp/capture.err" | sed 's/^/  /'
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""
grep -e '^cmd ' -e '^sent ' "$tmp/sim.log" | sed 's/^/  simulator: /'

sent=$(sed -n 's/^sent \([0-9]*\) sample lines$/\1/p' "$tmp/sim.log")
[ -n "$sent" ] || fail "no count of sample lines sent from the simulator"
rows=0
if [ -f "$tmp/capture.csv" ]; then
  checked=$("$check" "$tmp/capture.csv" 2>&1) || fail "the recorder's CSV: $checked"
  echo "capture_check: $checked"
  rows=$(sed -n 's/^rows \([0-9]*\).*/\1/p' <<<"$checked")
fi
((rows > 0)) || fail "the recorder received nothing ($sent sample lines sent, exit code $status)"
((status == 0)) || fail "encoder_capture.exe exited with code $status"
grep -qx 'cmd S' "$tmp/sim.log" || fail "the recorder never sent S"
grep -qx 'cmd T' "$tmp/sim.log" || fail "the recorder never sent T at its stop"
echo "rows: $sent sample lines sent while it recorded, $rows rows, $((sent - rows)) in flight at the stop"
((rows <= sent && sent - rows <= in_flight_max)) ||
  fail "$rows rows of $sent sample lines sent (at most $in_flight_max may be in flight)"
echo "wine capture test passed"
