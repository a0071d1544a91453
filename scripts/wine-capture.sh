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
#
# Then the same behind the simulator's bridge (encoder_sim --adapter), which cannot wait, at
# 7,000 lines/s, the rows going to standard output and a reader that stalls 200 ms, then 500 ms,
# of every second: no line may be lost on the way, nor a gap seen in the stamps.
#
# Then the recorder runs without a limit and is stopped by each console event wine can deliver:
# Ctrl-C as wine makes it of a SIGINT to the program's process, as the starter sends it to its
# console (GenerateConsoleCtrlEvent), and typed into the console window; and by the end of the
# session, which reaches it through its hidden window: wine's own shutdown (wineboot
# --end-session --shutdown), and a logoff the starter tells that window of, first one called off
# (it must keep recording), then one that happens. Each run must end as a stop by time does
# (code 0, T sent, every row but those in flight) with the summary naming its ending. Wine 8
# delivers neither Ctrl-Break nor the console window's close (docs/windows-build.md).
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
# The runs stopped by an event record this many rows first (some 3 s), and must end within
# stop_limit seconds of the event.
rows_before_stop=2500
stop_limit=20
[ -f "$dist/encoder_capture.exe" ] || { echo "no encoder_capture.exe in $dist" >&2; exit 1; }
for f in start_with_dll.exe serial_wait_completion.dll; do
  [ -f "$helpers/$f" ] || { echo "no $f in $helpers" >&2; exit 1; }
done

# The simulator and the checker are built natively: the native build's packages first.
scripts/deps.sh
source scripts/wine-lib.sh
wine_packages wine wine64 fonts-wine xvfb xauth xdotool cmake ninja-build

echo "-- simulator and capture checker (native build)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 19 cmake --build build --target encoder_sim pty_modem_lines capture_check >/dev/null
shim="$root/build/pty_modem_lines.so"
check="$root/build/tests/capture_check"
for f in "$shim" "$check"; do [ -f "$f" ] || { echo "no $f" >&2; exit 1; }; done

unset QT_QPA_PLATFORM TARNEL_EXTRA_PORTS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-capture-XXXXXX")
wine_env "$tmp"
xvfb_pid="" sim_pid="" app_pid=""
sim_log="$tmp/sim.log" err_log="$tmp/capture.err"

trap wine_test_cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- recorder's messages"; tail -n 20 "$err_log" 2>/dev/null | tr -d '\r'
  echo "---- simulator"; cat "$sim_log" 2>/dev/null
  exit 1
}

# Wine's user32, which Qt's event loop uses, wants a display even for a console program.
start_xvfb "$tmp"
new_wine_prefix "$tmp"

# start_sim LOG: the simulator on its pseudo-terminal, which COM5 names.
start_sim() {
  sim_log="$1"
  rm -f "$tmp/sim-port"
  "$root/build/encoder_sim" --link "$tmp/sim-port" --persist --log-commands --rate "$rate" --noise \
    >"$sim_log" 2>&1 &
  sim_pid=$!
  wait_for 30 "simulator port up" test -e "$tmp/sim-port"
}

stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=""
  grep -e '^cmd ' -e '^sent ' "$sim_log" | sed 's/^/  simulator: /'
}

# check_run CSV STATUS ENDED_BY: what every run must show once the recorder and the simulator
# have ended: code 0, S and T on the line, a CSV the replay's reader reads back as written, one
# row per sample line sent less those in flight, and a summary that counts them and names the
# ending.
check_run() {
  local csv="$1" status="$2" ended_by="$3" sent rows=0 checked
  tr -d '\r' <"$err_log" | sed 's/^/  /'
  sent=$(sed -n 's/^sent \([0-9]*\) sample lines$/\1/p' "$sim_log")
  [ -n "$sent" ] || fail "no count of sample lines sent from the simulator"
  if [ -f "$csv" ]; then
    checked=$("$check" "$csv" 2>&1) || fail "the recorder's CSV: $checked"
    echo "capture_check: $checked"
    rows=$(sed -n 's/^rows \([0-9]*\).*/\1/p' <<<"$checked")
  fi
  ((rows > 0)) || fail "the recorder received nothing ($sent sample lines sent, exit code $status)"
  ((status == 0)) || fail "encoder_capture.exe exited with code $status"
  grep -qx 'cmd S' "$sim_log" || fail "the recorder never sent S"
  grep -qx 'cmd T' "$sim_log" || fail "the recorder never sent T at its stop"
  # Read whole: grep -q ending a pipe early would fail it under pipefail, and wine's server,
  # when the recorder's wine started it, writes its own lines there at the end of the session.
  local messages
  messages=$(tr -d '\r' <"$err_log")
  grep -q "^encoder_capture: $rows samples in .*; ended by $ended_by\$" <<<"$messages" ||
    fail "no summary of $rows samples ended by $ended_by"
  echo "rows: $sent sample lines sent while it recorded, $rows rows, $((sent - rows)) in flight at the stop"
  ((rows <= sent && sent - rows <= in_flight_max)) ||
    fail "$rows rows of $sent sample lines sent (at most $in_flight_max may be in flight)"
}

start_sim "$tmp/sim.log"
echo "-- simulator on a pseudo-terminal, mapped to $port"
map_serial_port "$port" "$tmp/sim-port"

echo "-- encoder_capture.exe $port --seconds $seconds"
mkdir -p "$tmp/cwd"
dll_w=$(winepath -w "$helpers/serial_wait_completion.dll")
capture_w=$(winepath -w "$dist/encoder_capture.exe")
capture=(wine "$helpers/start_with_dll.exe" "$dll_w" "$capture_w")
preload=(env LD_PRELOAD="$shim")
if [ "${TARNEL_WINE_SERIAL_AS_IS:-0}" = 1 ]; then
  echo "serial as wine has it: no modem-line answers, no completion of the serial wait"
  capture=(wine "$dist/encoder_capture.exe")
  preload=()
fi
status=0
(cd "$tmp/cwd" && exec "${preload[@]}" timeout 90 "${capture[@]}" "$port" --seconds "$seconds" \
  -o "$(winepath -w "$tmp/capture.csv")") >"$tmp/capture.out" 2>"$tmp/capture.err" || status=$?
stop_sim
check_run "$tmp/capture.csv" "$status" time

# Behind the simulator's bridge, which cannot wait (encoder_sim --adapter: it keeps 1 KiB while
# the terminal holds all but 128 of its 4096 bytes, and loses the lines that overflow it), at
# 7,000 lines/s, the rows going to standard output and on to a reader that stalls STALL_S of
# every second: the rows are written on a thread of their own, so no read of the port waits for
# the pipe, and no line is lost on the way. Line i carries the stamp i. (A recorder that reads
# and writes on one thread, e8c8ce7's, loses none at 0.2 s under wine 8, whose pipe takes that
# much, and 12,866 of some 37,000 lines at 0.5 s.)
bridge_rate=7000
bridge_run() {
  local stall_s="$1" lost status in_flight_before
  echo "-- encoder_capture.exe $port --seconds $seconds -o - behind a bridge at $bridge_rate lines/s," \
    "its reader stalling $stall_s s a second"
  rm -f "$tmp/sim-port"
  sim_log="$tmp/sim-bridge-$stall_s.log"
  "$root/build/encoder_sim" --link "$tmp/sim-port" --persist --log-commands --adapter 16 \
    --rate "$bridge_rate" --time-scale $((bridge_rate / 1000)) \
    --counts-file "$tmp/bridge-counts-$stall_s" >"$sim_log" 2>&1 &
  sim_pid=$!
  wait_for 30 "simulator port up" test -e "$tmp/sim-port"
  err_log="$tmp/bridge-$stall_s.err"
  set +e
  (cd "$tmp/cwd" && exec "${preload[@]}" timeout 90 "${capture[@]}" "$port" --seconds "$seconds" \
    -o -) 2>"$err_log" </dev/null | python3 -c '
import os, sys, time
stall = float(sys.argv[1])
start = time.monotonic()
while True:
    into_second = (time.monotonic() - start) % 1.0
    if into_second < stall:
        time.sleep(stall - into_second)  # reads nothing: the pipe fills
        continue
    data = os.read(0, 1 << 16)
    if not data:
        break
    sys.stdout.buffer.write(data)
' "$stall_s" >"$tmp/bridge-$stall_s.csv"
  status=${PIPESTATUS[0]}
  set -e
  stop_sim
  lost=$(sed -n 's/.* lost \([0-9]*\)$/\1/p' "$tmp/bridge-counts-$stall_s")
  # A stop at 7,000 lines/s leaves more lines in flight than one at 1,000.
  in_flight_before=$in_flight_max
  in_flight_max=$((in_flight_max * bridge_rate / rate))
  check_run "$tmp/bridge-$stall_s.csv" "$status" time
  in_flight_max=$in_flight_before
  echo "bridge: $lost sample lines lost"
  [ "$lost" = 0 ] || fail "$lost sample lines lost behind the bridge"
  grep -q ', 0 gaps in the stamps; ended by time' <(tr -d '\r' <"$err_log") ||
    fail "the recorder saw gaps in the stamps"
}
bridge_run 0.2
bridge_run 0.5

# csv_rows CSV: the rows written so far, the header left out.
csv_rows() { local n; n=$(wc -l <"$1" 2>/dev/null) || n=0; echo $((n > 0 ? n - 1 : 0)); }

# stop_run NAME HOW ENDED_BY: records without a limit until $rows_before_stop rows are written,
# delivers the event HOW names (sigint: to the recorder's process; trigger: the starter's Ctrl-C
# to its console, sent once a file appears; key: Ctrl+C typed into the starter's console window;
# end-session: wine's shutdown; logoff: the starter's logoff called off, then carried out), and
# checks the run as one ended by ENDED_BY.
stop_run() {
  local name="$1" how="$2" ended_by="$3"
  local csv="$tmp/$name.csv" go="$tmp/$name.go" opts=() t0 status=0 pid window
  case "$how" in
    trigger) opts=(--ctrl-c "$(winepath -w "$go")") ;;
    key) opts=(--console) ;;
    logoff) opts=(--logoff "$(winepath -w "$go")") ;;
  esac
  echo "-- encoder_capture.exe $port, stopped by $name"
  start_sim "$tmp/sim-$name.log"
  err_log="$tmp/$name.err"
  (cd "$tmp/cwd" && exec env LD_PRELOAD="$shim" timeout 90 wine "$helpers/start_with_dll.exe" \
    "${opts[@]}" "$dll_w" "$capture_w" "$port" -o "$(winepath -w "$csv")") \
    >"$tmp/$name.out" 2>"$err_log" </dev/null &
  app_pid=$!
  wait_for 60 "$rows_before_stop rows recorded" sh -c "[ \$(wc -l <'$csv') -gt $rows_before_stop ]"
  case "$how" in
    sigint)
      # The recorder's own process, among those of the run's process group (timeout makes one):
      # wine names it by its Windows path.
      pid=$(pgrep -g "$app_pid" -f '^Z:.*\\encoder_capture\.exe ') ||
        fail "no process of encoder_capture.exe found"
      [ "$(wc -w <<<"$pid")" = 1 ] || fail "more than one encoder_capture.exe: $pid"
      kill -INT "$pid"
      echo "SIGINT sent to the recorder's process $pid at $(csv_rows "$csv") rows" ;;
    trigger)
      touch "$go"
      echo "the starter told to send the event at $(csv_rows "$csv") rows" ;;
    key)
      window=$(xdotool search --name '^start_with_dll console$' | head -n 1)
      [ -n "$window" ] || fail "no console window"
      xdotool windowfocus "$window"
      wait_for 10 "the console window focused" sh -c "[ \$(xdotool getwindowfocus) = $window ]"
      xdotool key ctrl+c
      echo "Ctrl+C typed into the console window at $(csv_rows "$csv") rows" ;;
    end-session)
      # Wine's own end of the session: WM_QUERYENDSESSION and WM_ENDSESSION to every top-level
      # window, then the end of every process.
      timeout 60 wine wineboot --end-session --shutdown >"$tmp/$name.wineboot" 2>&1 ||
        echo "wineboot --end-session --shutdown: code $?"
      echo "wine's end of the session at $(csv_rows "$csv") rows" ;;
    logoff)
      touch "$go"
      wait_for 20 "the logoff called off" sh -c "! test -e '$go'"
      local rows_then
      rows_then=$(csv_rows "$csv")
      wait_for 20 "recording on after it" sh -c "[ \$(wc -l <'$csv') -gt $((rows_then + 500)) ]"
      kill -0 "$app_pid" 2>/dev/null || fail "the recorder ended at a logoff called off"
      touch "$go"
      echo "the starter told to send a logoff at $(csv_rows "$csv") rows" ;;
  esac
  t0=$SECONDS
  while kill -0 "$app_pid" 2>/dev/null && ((SECONDS - t0 < stop_limit)); do sleep 0.2; done
  if kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid"
    wait "$app_pid" || true
    app_pid=""
    stop_sim
    fail "encoder_capture.exe still running $stop_limit s after the event"
  fi
  wait "$app_pid" || status=$?
  app_pid=""
  echo "ended $((SECONDS - t0)) s after the event"
  stop_sim
  check_run "$csv" "$status" "$ended_by"
}

stop_run sigint sigint Ctrl-C
stop_run ctrl-c-event trigger Ctrl-C
stop_run ctrl-c-typed key Ctrl-C
stop_run shutdown end-session shutdown
stop_run logoff logoff logoff
echo "wine capture test passed"
