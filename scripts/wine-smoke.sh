#!/usr/bin/env bash
# Smoke test of the Windows build under wine on a virtual X server:
#   scripts/wine-smoke.sh DIST_DIR [SCREENSHOT.png]
# DIST_DIR is the unpacked zip; the driver plugin comes from build-win64/console/smoke/.
# The screenshot goes to build-win64/screenshot-windows.png unless another path is given.
# The simulator's pseudo-terminal is mapped to COM5 the way wine maps serial ports
# (HKLM\Software\Wine\Ports), so the console lists it among the system's ports. The console
# is started from another working directory, found by its window title; the driver inside it
# picks COM5, connects, reads a register, starts sampling and disconnects; the screenshot is
# taken while it samples; then the window is closed with Alt+F4 and the process must end with
# code 0. The samples the console received must match the simulator's count of sample lines
# sent, but for those still in flight when the port closed. Nothing of wine may stay outside
# the test's folder (scripts/wine-lib.sh).
#
# Wine 8 needs two things a Windows serial port does not, both for the test only and never in
# the zip: its serial wait reads the modem lines, which a pseudo-terminal lacks
# (tools/wine_smoke/pty_modem_lines.cpp, preloaded into wine, answers for it), and it never runs
# the completion routine of that wait, which the driver plugin queues itself
# (tools/wine_smoke/serial_wait_completion.h). TARNEL_WINE_SERIAL_AS_IS=1 leaves both out: no
# sample then arrives, and the test must fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist="$(cd "$1" && pwd)"
shot="${2:-$root/build-win64/screenshot-windows.png}"
driver="$root/build-win64/console/smoke/generic/tarnel_smoke.dll"
port=COM5
# A register the simulated device holds from the start, read back through "Read Reg".
register=2A=BEEF
# Sample lines the console may miss at Disconnect: those between its last read and the stop
# command reaching the simulator, and those left in the pseudo-terminal when the port closes
# (a tenth of a second of the stream at 1,000 lines/s).
in_flight_max=100
[ -f "$dist/tarnel_dovova.exe" ] || { echo "no tarnel_dovova.exe in $dist" >&2; exit 1; }
[ -f "$driver" ] || { echo "no smoke driver at $driver" >&2; exit 1; }

# The simulator is built natively: the native build's packages first, as on a fresh machine.
scripts/deps.sh
source scripts/wine-lib.sh
wine_packages wine wine64 fonts-wine xvfb xauth xdotool x11-utils imagemagick cmake ninja-build

echo "-- simulator (native build)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 19 cmake --build build --target encoder_sim pty_modem_lines >/dev/null
shim="$root/build/pty_modem_lines.so"
[ -f "$shim" ] || { echo "no $shim" >&2; exit 1; }

# The console must find its port among the system's, and must not run headless.
unset QT_QPA_PLATFORM TARNEL_EXTRA_PORTS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-wine-XXXXXX")
wine_env "$tmp"
xvfb_pid="" sim_pid="" app_pid=""

trap wine_test_cleanup EXIT

dump() {
  echo "---- driver log"; cat "$tmp/driver.log" 2>/dev/null
  echo "---- simulator"; cat "$tmp/sim.log" 2>/dev/null
  echo "---- console output"; tail -n 40 "$tmp/app.out" 2>/dev/null
}

fail() {
  echo "FAIL: $*"
  dump
  exit 1
}

start_xvfb "$tmp"
new_wine_prefix "$tmp"

echo "-- simulator on a pseudo-terminal, mapped to $port"
"$root/build/encoder_sim" --link "$tmp/sim-port" --persist --log-commands --rate 1000 \
  --register "$register" >"$tmp/sim.log" 2>&1 &
sim_pid=$!
wait_for 30 "simulator port up" test -e "$tmp/sim-port"
map_serial_port "$port" "$tmp/sim-port"

echo "-- console"
mkdir -p "$tmp/plugins/generic" "$tmp/cwd"
cp "$driver" "$tmp/plugins/generic/"
# Wine hides the Unix QT_* variables from Windows programs and hands WINEQT_* over as QT_*.
export WINEQT_PLUGIN_PATH="$(winepath -w "$tmp/plugins")"
export WINEQT_QPA_GENERIC_PLUGINS=tarnelsmoke
export TARNEL_SMOKE_PORT="$port"
export TARNEL_SMOKE_LOG="$(winepath -w "$tmp/driver.log")"
export TARNEL_SMOKE_PROCEED="$(winepath -w "$tmp/proceed")"
export TARNEL_SMOKE_REGISTER="$register"
preload=(env LD_PRELOAD="$shim")
if [ "${TARNEL_WINE_SERIAL_AS_IS:-0}" = 1 ]; then
  echo "serial as wine has it: no modem-line answers, no completion of the serial wait"
  preload=()
  export TARNEL_SMOKE_WAIT_AS_IS=1
fi
t0=$SECONDS
(cd "$tmp/cwd" && exec "${preload[@]}" wine "$dist/tarnel_dovova.exe") >"$tmp/app.out" 2>&1 &
app_pid=$!

wait_for 120 "window titled \"tarnel_dovova v...\" shown" xdotool search --onlyvisible --name '^tarnel_dovova v'
wid=$(xdotool search --onlyvisible --name '^tarnel_dovova v' | head -n 1)
echo "window $wid \"$(xdotool getwindowname "$wid")\" after $((SECONDS - t0)) s"
wait_for 60 "$port listed in the port list" grep -q "listed $port" "$tmp/driver.log"
# A step passes when the driver wrote its outcome, and fails as soon as the driver reports one
# that did not show: a FAIL line never counts as the outcome, so no "ok" comes before it.
step() {
  local limit=$1 what=$2 pattern=$3 end=$((SECONDS + $1)) lines
  while :; do
    lines=$(grep -v 'FAIL' "$tmp/driver.log" 2>/dev/null || true)
    if grep -q -- "$pattern" <<<"$lines"; then
      echo "ok: $what"
      return
    fi
    grep -q 'FAIL' "$tmp/driver.log" 2>/dev/null && fail "$what: $(grep 'FAIL' "$tmp/driver.log")"
    ((SECONDS < end)) || fail "$what, not within $limit s"
    sleep 0.5
  done
}
step 30 "the window's font is the one it asked for" ' font: asked '
step 30 "$port selected in the port list" "selected \[$port\] "
step 60 "connected" " connected: .*status label \"Connected: $port @ 2500000\""
wait_for 30 "Read Reg put R,${register%=*} on the line" grep -qx "cmd R,${register%=*}" "$tmp/sim.log"
step 30 "Read Value shows the register's ${register#*=}" "register read: Read Value \"${register#*=}\""
wait_for 30 "START SAMPLING put S on the line" grep -qx "cmd S" "$tmp/sim.log"
step 60 "the Start/Stop button reads STOP SAMPLING" 'sampling: button "STOP SAMPLING"'
step 30 "samples read: readouts changed, speed curve drawn" 'samples shown: '
grep 'samples shown: ' "$tmp/driver.log" | sed 's/^[0-9]* /  /'

mkdir -p "$(dirname "$shot")"
import-im6.q16 -window "$wid" "$shot"
echo "screenshot: $shot ($(identify-im6.q16 -format '%w x %h' "$shot"))"
touch "$tmp/proceed"
wait_for 60 "Disconnect put T on the line" grep -qx "cmd T" "$tmp/sim.log"
step 30 "the window shows \"Disconnected\" and START SAMPLING again" \
  'disconnected: button "START SAMPLING", status bar "Disconnected", status label "Disconnected"'


echo "-- closing the window"
# There is no window manager: focus the window, then Alt+F4 as the user would press it. A key
# that arrives before wine has taken the focus is lost, so it is pressed again after a while.
for attempt in 1 2 3; do
  timeout 10 xdotool windowfocus --sync "$wid" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4 || true
  end=$((SECONDS + 20))
  while kill -0 "$app_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.5; done
  kill -0 "$app_pid" 2>/dev/null || break
  echo "still running $((20 * attempt)) s after Alt+F4"
done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "FAIL: the console did not end after Alt+F4"
  dump
  exit 1
fi
status=0
wait "$app_pid" || status=$?
app_pid=""
echo "console exited with code $status"
echo "---- driver log"
cat "$tmp/driver.log"
kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "---- commands the simulator received, and what it sent"
grep -e '^cmd ' -e '^sent ' "$tmp/sim.log" || true
[ "$status" -eq 0 ] || { echo "FAIL: exit code $status"; dump; exit 1; }
sent=$(sed -n 's/^sent \([0-9]*\) sample lines$/\1/p' "$tmp/sim.log")
received=$(tr -d '\r' <"$tmp/driver.log" | sed -n 's/^[0-9]* received \([0-9]*\) samples in all$/\1/p')
[ -n "$sent" ] && [ -n "$received" ] || fail "no count of samples sent ($sent) or received ($received)"
echo "samples: $sent sent while connected, $received received, $((sent - received)) in flight at Disconnect"
((received > 0 && received <= sent && sent - received <= in_flight_max)) ||
  fail "received $received of $sent samples (at most $in_flight_max may be in flight)"
echo "wine smoke test passed"
