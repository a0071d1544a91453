#!/usr/bin/env bash
# Runs clazy (its level0 and level1 checks) and clang-tidy (the checks of the root .clang-tidy)
# over the project's own sources, as a build compiles them: scripts/analyze.sh [BUILD_DIR]
# (default: build, configured and built, so that the generated moc files exist).
# Exits non-zero on any finding, in a source file or in a header of the project's own folders;
# Qt, QCustomPlot and the generated moc code are not looked at.
#   ANALYZE_JOBS   files analysed at a time (default: the number of cores)
#   ANALYZE_DIRS   the folders looked at, as an extended regex alternation
#                  (default: app|device|display|console|capture|report|tools|bench)
#   CLAZY_CHECKS   clazy's checks (default: level0,level1)
#   CLANG_TIDY     the clang-tidy to run (default: clang-tidy-14, the version clazy is built on)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build}"
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "analyze: no $db (configure and build first: scripts/build.sh $build)" >&2
  exit 2
fi
jobs="${ANALYZE_JOBS:-$(nproc)}"
clazy_checks="${CLAZY_CHECKS:-level0,level1}"
clang_tidy="${CLANG_TIDY:-clang-tidy-14}"

# The folders of the project's own code. tests/ is left out: what it reports there is about
# scaffolding that lives for one test case, and it would add half again to the step's time.
dirs="${ANALYZE_DIRS:-app|device|display|console|capture|report|tools|bench}"
header_filter="^$root/($dirs)/"

# One "file" entry per line in CMake's database; the generated mocs_compilation.cpp files
# lie in the build folder and are not matched.
mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" |
  grep -E "^$root/($dirs)/" | sort -u)
if ((${#files[@]} == 0)); then
  echo "analyze: no source under $root/($dirs)/ in $db" >&2
  exit 2
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Runs one tool over every file, JOBS at a time; each file's report goes to its own log.
# Prints the findings (warnings and errors in the project's files, each once: a header is seen
# from every file that includes it) and returns non-zero when a file could not be analysed.
run_tool() {
  local name="$1"; shift
  mkdir -p "$out/$name"
  local status=0
  printf '%s\n' "${files[@]}" | nice -n 5 xargs -P"$jobs" -I{} sh -c \
    'log="$1/$(echo "$2" | tr / _).log"; shift 2; "$@" >"$log" 2>&1 || { echo "exit $?" >>"$log"; exit 1; }' \
    sh "$out/$name" {} "$@" {} || status=$?
  grep -hE "^$root/($dirs)/[^:]+:[0-9]+:[0-9]+: (warning|error): " "$out/$name"/*.log |
    sort -u >"$out/$name.findings" || true
  if ((status != 0)); then
    # A file that could not be analysed (it did not compile for the tool) fails the step too.
    grep -l '^exit ' "$out/$name"/*.log | while read -r log; do
      echo "$name could not analyse a file; its output:"
      grep -v '^exit ' "$log" | grep -vE '^[0-9]+ warnings? generated\.$' | head -40
    done
  fi
  return "$status"
}

t0=$SECONDS
failed=0
run_tool clazy clazy-standalone -p "$build" --checks="$clazy_checks" \
  --header-filter="$header_filter" || failed=1
t_clazy=$((SECONDS - t0))
t0=$SECONDS
run_tool clang-tidy "$clang_tidy" -p "$build" --quiet --header-filter="$header_filter" || failed=1
t_tidy=$((SECONDS - t0))

n_clazy=$(wc -l <"$out/clazy.findings")
n_tidy=$(wc -l <"$out/clang-tidy.findings")
cat "$out/clazy.findings" "$out/clang-tidy.findings"
echo "clazy ($clazy_checks): $n_clazy findings in ${t_clazy} s; clang-tidy: $n_tidy findings in ${t_tidy} s;" \
  "${#files[@]} files, $jobs at a time"
if ((n_clazy + n_tidy > 0 || failed)); then
  echo "analyze: FAILED"
  exit 1
fi
