#!/usr/bin/env bash
# Builds the Debian package from a build directory (default: build) with cpack and checks it:
#   scripts/deb.sh [BUILD_DIR]
# The check reads the package's file list and runs lintian on the package (no error and no
# warning may remain). It unpacks the package with dpkg-deb -x, validates the desktop entry
# and the AppStream metadata, checks that each manual page names every option its program's
# --help lists (and the recorder's and the report's pages every exit code), runs the report
# from its link on a small capture, then starts the unpacked console
# headless through its /usr/bin link, from another working directory, and watches (strace)
# that it opens its icon from Images/ beside the real executable and reads it with Qt's ICO
# reader. Prints the path of the .deb last.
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
metainfo=invalid.pellwick.tarnel_dovova.metainfo.xml
list=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in ./usr/bin/tarnel_dovova ./usr/bin/tarnel_encoder_sim ./usr/bin/tarnel_encoder_capture \
         ./usr/bin/tarnel_encoder_report \
         ./usr/lib/tarnel_dovova/tarnel_dovova ./usr/lib/tarnel_dovova/encoder_sim \
         ./usr/lib/tarnel_dovova/encoder_capture ./usr/lib/tarnel_dovova/encoder_report \
         ./usr/lib/tarnel_dovova/Images/iconMorvane.ico ./usr/lib/tarnel_dovova/Images/iconMorvane.jpg \
         ./usr/share/applications/tarnel_dovova.desktop \
         ./usr/share/icons/hicolor/scalable/apps/tarnel_dovova.svg \
         ./usr/share/metainfo/$metainfo \
         ./usr/share/doc/tarnel-dovova/copyright ./usr/share/doc/tarnel-dovova/changelog.gz \
         ./usr/share/man/man1/tarnel_dovova.1.gz ./usr/share/man/man1/tarnel_encoder_capture.1.gz \
         ./usr/share/man/man1/tarnel_encoder_sim.1.gz ./usr/share/man/man1/tarnel_encoder_report.1.gz; do
  grep -qx "$f" <<<"$list" || fail "$f missing from the package"
done
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package names no dependencies"
echo "file list: ok"

# No overrides: a tag that must stay would be overridden in the package with its reason.
t0=$SECONDS
lintian_rc=0
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_rc=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
[ "$lintian_rc" -eq 0 ] && ! grep -q '^[EW]: ' <<<"$lintian_out" || fail "lintian"
echo "lintian: no error, no warning ($((SECONDS - t0)) s)"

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
# The validator's one remark on the ID is expected: the ID is the reverse of the maintainer
# address's domain, pellwick.invalid, whose top-level name it does not know. Any other remark,
# however slight, fails. validate-tree also checks the metadata against the unpacked tree
# (the desktop entry it names).
appstream_check() {
  local out rest
  out=$(appstreamcli "$@" --no-net --pedantic --no-color 2>&1) || { echo "$out"; fail "appstreamcli $1"; }
  rest=$(grep -E '^ *[EWIP]: ' <<<"$out" |
    grep -vE '^ *I: invalid\.pellwick\.tarnel_dovova:[0-9]+: cid-maybe-not-rdns ' || true)
  [ -z "$rest" ] || { echo "$out"; fail "appstreamcli $1"; }
}
appstream_check validate "$tmp/root/usr/share/metainfo/$metainfo"
appstream_check validate-tree "$tmp/root"
echo "desktop entry and AppStream metadata: valid"

[ "$(readlink "$tmp/root/usr/bin/tarnel_dovova")" = ../lib/tarnel_dovova/tarnel_dovova ] ||
  fail "/usr/bin/tarnel_dovova is not a link to the real executable"
# The recorder runs from its link and answers as itself.
capture_rc=0
capture_out=$("$tmp/root/usr/bin/tarnel_encoder_capture" --help 2>&1) || capture_rc=$?
[ "$capture_rc" -eq 0 ] && grep -q "^usage: encoder_capture PORT" <<<"$capture_out" ||
  { echo "$capture_out"; fail "tarnel_encoder_capture --help: exit code $capture_rc"; }
# The report runs from its link too, and writes a report of a small capture: 3 s at rest, at
# 1000 rows per second, in the recorder's columns.
report_rc=0
report_out=$("$tmp/root/usr/bin/tarnel_encoder_report" --help 2>&1) || report_rc=$?
[ "$report_rc" -eq 0 ] && grep -q "^usage: encoder_report FILE.csv" <<<"$report_out" ||
  { echo "$report_out"; fail "tarnel_encoder_report --help: exit code $report_rc"; }
awk 'BEGIN { print "t_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm";
             for (i = 0; i < 3000; i++) printf "%d,%.3f,%d,0,0,0,0\n", i, i / 1000, 1000 + i % 3 }' \
  >"$tmp/rest.csv"
run_rc=0
run_out=$(QT_QPA_PLATFORM= "$tmp/root/usr/bin/tarnel_encoder_report" "$tmp/rest.csv" -o "$tmp/rest" 2>&1) ||
  run_rc=$?
[ "$run_rc" -eq 0 ] && [ -s "$tmp/rest/index.html" ] && [ -s "$tmp/rest/report.json" ] &&
  [ -s "$tmp/rest/overview.png" ] && [ -s "$tmp/rest/standstill-1.png" ] ||
  { echo "$run_out"; ls -l "$tmp/rest" 2>&1; fail "tarnel_encoder_report on a small capture: exit code $run_rc"; }
echo "links, tarnel_encoder_capture and tarnel_encoder_report: ok (a report of 3 s at rest: $(ls "$tmp/rest" | wc -l) files)"

# Each manual page names every option its program's --help lists; the recorder's lists exactly
# the exit codes its --help lists.
man_source() { zcat "$tmp/root/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
check_options() {
  local page=$1 help=$2 src opt
  src=$(man_source "$page")
  for opt in $(grep -oE -- '(^|[[ ])--?[a-z][a-z-]*' <<<"$help" | grep -oE -- '--?[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[^a-z-])$opt([^a-z-]|\$)" <<<"$src" || fail "$page(1) does not name $opt"
  done
}
check_options tarnel_encoder_capture "$capture_out"
check_options tarnel_encoder_report "$report_out"
check_options tarnel_encoder_sim "$("$tmp/root/usr/bin/tarnel_encoder_sim" --help 2>&1)"
# check_codes PAGE HELP: the page's EXIT STATUS lists exactly the codes of --help's "Exit codes:".
check_codes() {
  local page=$1 help=$2 help_codes page_codes
  help_codes=$(tr '\n' ' ' <<<"$help" | sed -n 's/.*Exit codes: //p' | grep -oE '(^|, )[0-9]+ ' |
    tr -dc '0-9\n' | sort -n | paste -sd ' ')
  page_codes=$(man_source "$page" |
    awk '/^\.SH / { in_codes = ($0 == ".SH EXIT STATUS") } in_codes && /^\.B [0-9]+$/ { print $2 }' |
    sort -n | paste -sd ' ')
  [ -n "$help_codes" ] && [ "$help_codes" = "$page_codes" ] ||
    fail "$page(1) lists exit codes '$page_codes', its --help '$help_codes'"
  echo "$help_codes"
}
capture_codes=$(check_codes tarnel_encoder_capture "$capture_out")
report_codes=$(check_codes tarnel_encoder_report "$report_out")
echo "manual pages: every option of --help, the exit codes of the recorder ($capture_codes) and the report ($report_codes)"

# A new version is named everywhere the package states one.
version=$(dpkg-deb -f "$deb" Version)
zcat "$tmp/root/usr/share/doc/tarnel-dovova/changelog.gz" >"$tmp/changelog"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's latest entry is not $version"
[ "$(grep -o '<release version="[^"]*"' "$tmp/root/usr/share/metainfo/$metainfo" | head -1)" = "<release version=\"$version\"" ] ||
  fail "the AppStream metadata's latest release is not $version"
for page in tarnel_dovova tarnel_encoder_capture tarnel_encoder_report tarnel_encoder_sim; do
  # Read whole before matching: grep -q stops early, and the pipe's writer then fails.
  src=$(man_source "$page")
  grep -q "^\.TH .* \"tarnel_dovova $version\" " <<<"$src" || fail "$page(1) is not for version $version"
done
echo "version $version: changelog, AppStream release and manual pages"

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
