#!/usr/bin/env bash
# Records the simulator at 35,000 lines/s with encoder_capture (Release build, in
# build-release unless BENCH_BUILD_DIR says otherwise) and writes the figures to the
# "encoder_capture" section of bench/RESULTS.md. Nothing here judges a figure.
#   scripts/bench_capture.sh [SECONDS]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BENCH_BUILD_DIR:-build-release}"
seconds="${1:-600}"
rate=35000
lines=$((rate * seconds))
out=bench/RESULTS.md

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target encoder_sim encoder_capture

tmp=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tck=$(getconf CLK_TCK)

# The simulator sends exactly $lines sample lines after the start command.
"$dir/encoder_sim" --rate "$rate" --count "$lines" >"$tmp/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
port=$(head -n1 "$tmp/sim.out")

# A subshell of its own, so that `times` reports the CPU of encoder_capture alone.
(
  set +e
  "$dir/encoder_capture" "$port" --samples "$lines" -o "$tmp/capture.csv" 2>"$tmp/capture.err" &
  echo $! >"$tmp/capture.pid"
  wait $!
  echo $? >"$tmp/capture.exit"
  times >"$tmp/capture.times"
) &
sub=$!
for _ in $(seq 100); do [ -s "$tmp/capture.pid" ] && break; sleep 0.1; done
cap=$(cat "$tmp/capture.pid")
start=$(date +%s.%N)

# RSS (kB) every 5 s while it runs.
: >"$tmp/rss"
sim_ticks=0
while kill -0 "$cap" 2>/dev/null; do
  now=$(date +%s.%N)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$cap/status" 2>/dev/null || true)
  sim_ticks=$(awk '{ print $14 + $15 }' "/proc/$sim_pid/stat" 2>/dev/null || echo "${sim_ticks:-0}")
  [ -n "$rss" ] && awk -v n="$now" -v s="$start" -v r="$rss" 'BEGIN { printf "%.1f %d\n", n - s, r }' >>"$tmp/rss"
  sleep 5
done
wait "$sub"
end=$(date +%s.%N)
wait "$sim_pid" || true
sim_pid=
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

elapsed=$(awk -v e="$end" -v s="$start" 'BEGIN { printf "%.1f", e - s }')
sent=$(sed -n 's/^sent \([0-9]*\) sample lines$/\1/p' "$tmp/sim.out")
rows=$(($(wc -l <"$tmp/capture.csv") - 1))
size_mb=$(awk -v b="$(stat -c %s "$tmp/capture.csv")" 'BEGIN { printf "%.0f", b / 1048576 }')
exit_code=$(cat "$tmp/capture.exit")
# The second line of `times`: user and system time of the subshell's children.
cpu_s=$(awk 'NR == 2 { u = $1; s = $2; sub(/s$/, "", u); sub(/s$/, "", s); split(u, a, "m"); split(s, b, "m"); print a[1] * 60 + a[2] + b[1] * 60 + b[2] }' "$tmp/capture.times")
cpu_pct=$(awk -v c="$cpu_s" -v e="$elapsed" 'BEGIN { printf "%.1f", 100 * c / e }')
sim_pct=$(awk -v t="$sim_ticks" -v k="$tck" -v e="$elapsed" 'BEGIN { printf "%.1f", 100 * t / k / e }')
rss_first=$(awk 'NR == 1 { printf "%.1f", $2 / 1024 }' "$tmp/rss")
rss_10s=$(awk '$1 >= 10 { printf "%.1f", $2 / 1024; exit }' "$tmp/rss")
rss_end=$(awk 'END { printf "%.1f", $2 / 1024 }' "$tmp/rss")
rss_max=$(awk '$2 > m { m = $2 } END { printf "%.1f", m / 1024 }' "$tmp/rss")
summary=$(tail -n1 "$tmp/capture.err")

report() {
  echo "## encoder_capture"
  echo
  echo "Written by \`scripts/bench_capture.sh $seconds\`: the simulator sends $lines sample lines at"
  echo "$rate lines/s (1 ms chunks) and encoder_capture records them to a CSV file on the same disk."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); load average (1, 5, 15 min): $load_before before, $load_after after"
  echo "- Revision: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' with local changes'); Release, \`$dir\`"
  echo
  echo "| Figure | Measured | Target |"
  echo "|---|---|---|"
  echo "| Capture at $rate lines/s, $seconds s: lines sent / rows written | $sent / $rows (lost $((sent - rows))), exit code $exit_code | rows = sent |"
  echo "| Capture at $rate lines/s: encoder_capture CPU | $cpu_pct% of one core ($cpu_s s in $elapsed s); simulator about $sim_pct% (sampled every 5 s) | stated |"
  echo "| Capture at $rate lines/s: encoder_capture RSS first sample / at 10 s / end / max | $rss_first / $rss_10s / $rss_end / $rss_max MB | flat |"
  echo "| Capture at $rate lines/s: file written | $size_mb MB | |"
  echo
  echo '```'
  echo "$summary"
  echo "RSS samples (s, kB):"
  awk 'NR % 12 == 1' "$tmp/rss"
  echo '```'
}
report | tee "$tmp/section"

# Replace the section, keep everything else.
if [ -f "$out" ]; then
  awk '/^## encoder_capture$/ { skip = 1; next } skip && /^## / { skip = 0 } !skip' "$out" >"$tmp/rest"
  sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$tmp/rest"
  { cat "$tmp/rest"; echo; cat "$tmp/section"; } >"$out"
else
  cp "$tmp/section" "$out"
fi
echo "Wrote $out"
