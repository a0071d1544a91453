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

# map_serial_port PORT PATH: wine's port PORT (e.g. COM5) opens PATH, a pseudo-terminal, the way
# wine maps serial ports (HKLM\Software\Wine\Ports), and the system lists it among its ports.
map_serial_port() {
  wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1
  # Wine's mount manager reads the mapping when the wine server starts.
  wineserver -k
  timeout 60 wineserver -w || true
  wait_for 60 "$1 in the system's serial port map" \
    sh -c "wine reg query 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' 2>/dev/null | grep -q ' $1'"
  wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *\(.*REG_SZ.*\)/  \1/p'
}

# wine_env TMPDIR: the variables of a test's own wine, all of whose traces stay in TMPDIR. Wine's
# menu builder is off: it would write the installed program's icons, menu entries and .directory
# files into the user's ~/.local/share and ~/.config, outside the prefix, where they outlive it.
# Wine's server keeps its socket folder (wine-*/server-*) under TMPDIR, here inside the test's.
wine_env() {
  export WINEPREFIX="$1/prefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$1/wine-tmp"
  export TMPDIR="$1/wine-tmp"
  touch "$1/started"
}

# wine_leftovers TMPDIR: lists what wine left outside TMPDIR since wine_env: what the menu
# builder writes for the user (files and the folders it makes), and this prefix's server folder
# (named by the prefix's device and inode) in the system's temporary folder. Run while the
# prefix still exists.
wine_leftovers() {
  local d server
  for d in "$HOME/.local/share/icons" "$HOME/.local/share/applications" \
           "$HOME/.local/share/desktop-directories" "$HOME/.local/share/mime" "$HOME/.config/menus"; do
    [ -d "$d" ] && find "$d" -newer "$1/started"
  done
  if [ -d "$WINEPREFIX" ]; then
    # shellcheck disable=SC2046
    server="server-$(printf '%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
    find /tmp -maxdepth 2 -path "/tmp/*wine-*/$server" 2>/dev/null
  fi
  return 0
}

# wine_done TMPDIR: ends this prefix's wine server and fails the test (exit 1) when wine left
# anything outside TMPDIR; the caller removes TMPDIR.
wine_done() {
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  local left
  left=$(wine_leftovers "$1")
  [ -z "$left" ] && return 0
  echo "FAIL: wine left behind, outside the test's folder:"
  sed 's/^/  /' <<<"$left"
  return 1
}

# The EXIT trap of a wine test: ends what the test started (app_pid, sim_pid, xvfb_pid, where
# set), fails the test when wine left something behind, removes $tmp and exits with the status.
wine_test_cleanup() {
  local status=$?
  set +e
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
  wine_done "$tmp" || status=1
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
  exit "$status"
}
