#!/usr/bin/env bash
# Builds the Debian package from a build directory (default: build) with cpack and checks it:
#   scripts/deb.sh [BUILD_DIR]
# The check reads the package's file list, then unpacks it with dpkg-deb -x and starts the
# unpacked console headless through its /usr/bin link, from another working directory, and
# watches (strace) that it opens its icon from Images/ beside the real executable and reads it
# with Qt's ICO reader. Prints the path of the .deb last.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
scripts/deps.sh
scripts/build.sh "$dir" >/dev/null

rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/packages/*.deb)
echo "package: $deb ($(du -k "$deb" | cut -f1) kB)"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

fail() { echo "FAIL: $*"; exit 1; }
list=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in ./usr/bin/tarnel_dovova ./usr/bin/tarnel_encoder_sim ./usr/bin/tarnel_encoder_capture \
         ./usr/lib/tarnel_dovova/tarnel_dovova ./usr/lib/tarnel_dovova/encoder_sim \
         ./usr/lib/tarnel_dovova/encoder_capture \
         ./usr/lib/tarnel_dovova/Images/iconMorvane.ico ./usr/lib/tarnel_dovova/Images/iconMorvane.jpg \
         ./usr/share/applications/tarnel_dovova.desktop \
         ./usr/share/icons/hicolor/scalable/apps/tarnel_dovova.svg; do
  grep -qx "$f" <<<"$list" || fail "$f missing from the package"
done
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package names no dependencies"
echo "file list: ok"

tmp=$(mktemp -d)
app_pid=""
# strace detaches when it is stopped; the console under it is stopped by its own id.
stop_console() {
  [ -n "$app_pid" ] || return 0
  local child
  child=$(pgrep -P "$app_pid" || true)
  [ -n "$child" ] && kill $child 2>/dev/null
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
trap 'stop_console; rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/tarnel_dovova.desktop" || fail "desktop entry"
[ "$(readlink "$tmp/root/usr/bin/tarnel_dovova")" = ../lib/tarnel_dovova/tarnel_dovova ] ||
  fail "/usr/bin/tarnel_dovova is not a link to the real executable"
# The recorder runs from its link and answers as itself.
capture_rc=0
capture_out=$("$tmp/root/usr/bin/tarnel_encoder_capture" --help 2>&1) || capture_rc=$?
[ "$capture_rc" -eq 0 ] && grep -q "^usage: encoder_capture PORT" <<<"$capture_out" ||
  { echo "$capture_out"; fail "tarnel_encoder_capture --help: exit code $capture_rc"; }
echo "desktop entry, links and tarnel_encoder_capture: ok"

mkdir -p "$tmp/elsewhere"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$tmp/runtime}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
(cd "$tmp/elsewhere" && exec strace -f -qq -e trace=openat -o "$tmp/trace" "$tmp/root/usr/bin/tarnel_dovova") \
  >"$tmp/out" 2>&1 &
app_pid=$!
icon="$tmp/root/usr/lib/tarnel_dovova/Images/iconMorvane.ico"
opened() { grep -F "\"$1\"" "$tmp/trace" 2>/dev/null | grep -qv '= -1'; }
for _ in $(seq 120); do
  opened "$icon" && grep -q 'libqico.so' "$tmp/trace" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.5
done
sleep 1
kill -0 "$app_pid" 2>/dev/null || { cat "$tmp/out"; fail "the unpacked console did not keep running"; }
stop_console
opened "$icon" || { cat "$tmp/out"; fail "the unpacked console did not open $icon"; }
grep 'libqico.so' "$tmp/trace" | grep -qv '= -1' || fail "Qt's ICO reader was not loaded"
echo "unpacked console, started from another directory: running, opened Images/iconMorvane.ico beside its real executable, ICO reader loaded"
echo "$deb"
