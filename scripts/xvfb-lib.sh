# Sourced by the benchmark scripts: a virtual X server of their own at 1366 x 768, on the first
# free display number. Sets tmp (a scratch folder) and xdisplay (":N"); both go at exit.
start_private_xvfb() {
  tmp=$(mktemp -d)
  xvfb_pid=""
  trap 'if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
  exec 3>"$tmp/display"
  Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || { echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1; }
  xdisplay=":$(head -1 "$tmp/display")"
}
