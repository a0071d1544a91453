#!/usr/bin/env bash
# Tests the Windows installer under wine on a virtual X server, in a fresh wine prefix:
#   scripts/wine-installer.sh SETUP.exe
# A silent install (/S) must put the program, its tools and DLLs into Program Files, a
# Start-menu shortcut in place and the uninstaller, with name, version and publisher, into the
# system's list of programs; the installed program must start from another folder (its window
# title is seen); a silent uninstall must leave neither the files, the shortcut nor the entry.
# Wine's menu builder is off, and nothing of wine may stay outside the test's folder (no icons or
# menu entries in the user's home, no server folder in /tmp: scripts/wine-lib.sh).
set -euo pipefail
[ -f "${1:-}" ] || { echo "usage: $0 SETUP.exe (no installer at '${1:-}')" >&2; exit 2; }
setup="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(tarnel_dovova VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

source scripts/wine-lib.sh
wine_packages wine wine64 fonts-wine xvfb xauth xdotool

unset QT_QPA_PLATFORM TARNEL_EXTRA_PORTS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-setup-XXXXXX")
wine_env "$tmp"
xvfb_pid="" app_pid=""

trap wine_test_cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- console output"; tail -n 40 "$tmp/app.out" 2>/dev/null
  exit 1
}

start_xvfb "$tmp"
new_wine_prefix "$tmp"

drive="$WINEPREFIX/drive_c"
dir="$drive/Program Files/tarnel_dovova"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarnel_dovova'
shortcuts() { find "$drive/ProgramData" "$drive/users" -iname 'tarnel_dovova.lnk' 2>/dev/null; }
entry() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"; }

echo "-- silent install"
t0=$SECONDS
status=0
timeout 300 wine "$setup" /S >"$tmp/setup.out" 2>&1 || status=$?
timeout 120 wineserver -w || true
[ "$status" -eq 0 ] || fail "the installer exited with code $status"
echo "installed in $((SECONDS - t0)) s"
for f in tarnel_dovova.exe encoder_capture.exe encoder_report.exe Uninstall.exe README.txt \
         Qt5Core.dll Qt5Widgets.dll Qt5PrintSupport.dll \
         Qt5SerialPort.dll platforms/qwindows.dll Images/iconMorvane.ico; do
  [ -f "$dir/$f" ] || fail "Program Files\\tarnel_dovova\\$f missing after the install"
done
echo "ok: files in C:\\Program Files\\tarnel_dovova ($(find "$dir" -type f | wc -l) files)"
lnk=$(shortcuts | head -n 1)
[ -n "$lnk" ] || fail "no Start-menu shortcut tarnel_dovova.lnk"
echo "ok: Start-menu shortcut ${lnk#"$drive/"}"
# The shortcut starts the installed program; its icon is the program's own.
grep -aq 'tarnel_dovova.exe' "$lnk" || fail "the shortcut does not name tarnel_dovova.exe"
[ "$(entry DisplayName)" = "tarnel_dovova $version" ] || fail "list of programs: name \"$(entry DisplayName)\""
[ "$(entry DisplayVersion)" = "$version" ] || fail "list of programs: version \"$(entry DisplayVersion)\""
[ "$(entry Publisher)" = "Pellwick Embedded" ] || fail "list of programs: publisher \"$(entry Publisher)\""
uninstaller=$(entry UninstallString)
case "$uninstaller" in *'Program Files\tarnel_dovova\Uninstall.exe'*) ;;
  *) fail "list of programs: uninstaller \"$uninstaller\"" ;; esac
echo "ok: list of programs: \"$(entry DisplayName)\", version $(entry DisplayVersion), publisher $(entry Publisher), $uninstaller"

echo "-- the installed program"
mkdir -p "$tmp/cwd"
t0=$SECONDS
(cd "$tmp/cwd" && exec wine 'C:\Program Files\tarnel_dovova\tarnel_dovova.exe') >"$tmp/app.out" 2>&1 &
app_pid=$!
wait_for 120 "window titled \"tarnel_dovova v$version\" shown" \
  xdotool search --onlyvisible --name "^tarnel_dovova v$version\$"
echo "window after $((SECONDS - t0)) s"
wid=$(xdotool search --onlyvisible --name "^tarnel_dovova v$version\$" | head -n 1)
for _ in 1 2 3; do
  timeout 10 xdotool windowfocus --sync "$wid" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers alt+F4 || true
  end=$((SECONDS + 20))
  while kill -0 "$app_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.5; done
  kill -0 "$app_pid" 2>/dev/null || break
done
kill -0 "$app_pid" 2>/dev/null && fail "the installed program did not end after Alt+F4"
app_pid=""
timeout 60 wineserver -w || true

echo "-- silent uninstall"
# The uninstaller copies itself away and runs from there; the wine server ends with it.
timeout 120 wine "$dir/Uninstall.exe" /S >"$tmp/uninstall.out" 2>&1 || fail "the uninstaller failed"
timeout 120 wineserver -w || true
wait_for 60 "program files removed" test ! -e "$dir/tarnel_dovova.exe"
left=$(find "$dir" -type f 2>/dev/null | sed "s|^$dir/||" || true)
[ -z "$left" ] || fail "left behind in Program Files\\tarnel_dovova: $left"
[ -z "$(shortcuts)" ] || fail "shortcut left behind: $(shortcuts)"
wine reg query "$key" >/dev/null 2>&1 && fail "the uninstaller is still in the list of programs"
echo "ok: no files, no shortcut, no entry in the list of programs"
echo "installer test passed"
