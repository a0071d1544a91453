# Shared by the tests that run the Windows build under wine (sourced, not run):
# packages, bounded waits, a virtual X server and a fresh wine prefix set up as Windows is.
# The sourcing script defines fail() (prints its reason and what helps to read it, exits 1)
# and a cleanup that stops $xvfb_pid and the wine server.

# wine_packages PKG...: installs those not installed yet.
wine_packages() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; fails the test at the limit.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || fail "$what, not within $limit s"
    sleep 0.5
  done
  echo "ok: $what"
}

# start_xvfb TMPDIR: a virtual X server on the first free display; sets xvfb_pid and DISPLAY.
start_xvfb() {
  echo "-- X server"
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$1/display" 2>"$1/xvfb.log" &
  xvfb_pid=$!
  wait_for 30 "virtual X server up" grep -q '^[0-9]' "$1/display"
  export DISPLAY=":$(head -n 1 "$1/display")"
}

# new_wine_prefix TMPDIR: creates $WINEPREFIX and sets it up as a Windows desktop would be.
new_wine_prefix() {
  echo "-- fresh wine prefix"
  local t0=$SECONDS
  timeout 300 wine wineboot -i >"$1/wineboot.log" 2>&1 || { cat "$1/wineboot.log"; exit 1; }
  echo "prefix ready in $((SECONDS - t0)) s"
  # A crash must end the program, not wait for a debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d "" /f \
    >/dev/null 2>&1
  # Debian's wine 8 looks for its own fonts (Tahoma, which stands behind the "MS Shell Dlg 2" the
  # console's captions use) in the folder it names /usr/lib/wine/../../share/wine/fonts, a path
  # its file layer does not open: they never load, and Qt falls back to a math font some four
  # lines high. Named plainly as an extra font folder, they load.
  local wine_fonts=/usr/share/wine/fonts
  [ -f "$wine_fonts/tahoma.ttf" ] || fail "no tahoma.ttf in $wine_fonts (fonts-wine)"
  wine reg add 'HKCU\Software\Wine\Fonts' /v Path /t REG_SZ /d "$(winepath -w "$wine_fonts")" /f \
    >/dev/null 2>&1
  # Windows smooths text with ClearType unless told otherwise; wine's prefix starts with grey
  # smoothing, under which Tahoma's built-in bitmaps at 11 and 12 pt lose strokes in Qt's text.
  wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothingType /t REG_DWORD /d 2 /f >/dev/null 2>&1
}
