#!/usr/bin/env bash
# scripts/mutants.sh on a throwaway checkout of a tiny tree (one file, one suite that is a
# shell script, no compiler): it refuses every scratch directory that is, holds or lies
# inside the checkout and leaves the checkout's .git as it was; elsewhere it runs, and only
# a full run writes the checkout's tests/MUTANTS.md.
set -uo pipefail

here=$(cd "$(dirname "$(realpath "$0")")" && pwd)
script="$here/../scripts/mutants.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "PASS: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }

# The checkout: src/ as a folder of the scratch directory's own name, the case that lost .git.
co="$tmp/x/src"
mkdir -p "$co/scripts" "$co/tests"
cp "$script" "$co/scripts/mutants.sh"
printf 'speed 600\nratio 2\n' >"$co/value.txt"
cat >"$co/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(mutants_fixture NONE)
add_subdirectory(tests)
EOF
cat >"$co/tests/CMakeLists.txt" <<'EOF'
add_custom_target(tst_value ALL
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/tst_value.sh ${CMAKE_CURRENT_BINARY_DIR}/tst_value)
EOF
# The suite reads the tree it was configured from, as a test binary carries its build. With
# FIXTURE_RATIO set it also checks the ratio, as a suite run on a scaled screen checks more.
cat >"$co/tests/tst_value.sh" <<'EOF'
#!/bin/sh
grep -q 'speed 600' "$(dirname "$0")/../../src/value.txt" || exit 1
[ -z "${FIXTURE_RATIO:-}" ] || grep -q "ratio $FIXTURE_RATIO" "$(dirname "$0")/../../src/value.txt"
EOF
chmod +x "$co/tests/tst_value.sh"
cat >"$co/scripts/mutants.list" <<'EOF'
name: The speed reads 60
file: value.txt
suites: tst_value
old: speed 600
new: speed 60
EOF
git -C "$co" init -q && git -C "$co" add -A &&
  git -C "$co" -c user.name=t -c user.email=t@t commit -qm fixture || { echo "git failed"; exit 1; }
ln -s "$tmp/x" "$tmp/link"
git_files() { find "$co/.git" -type f | wc -l; }
before=$(git_files)

refused() { # MUTANTS_DIR; what it is
  local out rc
  out=$(MUTANTS_DIR="$1" timeout 120 "$co/scripts/mutants.sh" --only speed 2>&1)
  rc=$?
  if ((rc == 2)) && [[ $out == *"refusing to run"* ]] && [ "$(git_files)" = "$before" ] &&
    [ -f "$co/value.txt" ] && git -C "$co" diff --quiet HEAD; then
    ok "refused: $2"
  else
    fail "not refused: $2 (exit $rc, .git files $before -> $(git_files)): $out"
  fi
}
refused "$tmp/x" "the scratch directory holds the checkout as its src"
refused "$co" "the scratch directory is the checkout"
refused "$co/build-mutants" "the scratch directory lies inside the checkout"
refused "$tmp/link" "a link to a directory that holds the checkout"
refused "$tmp/x/../x/" "a path through .. to it"
mkdir -p "$tmp/linked"
ln -s "$co" "$tmp/linked/src"
refused "$tmp/linked" "its scratch copy a link to the checkout"

# Outside: the one change is caught; an --only run reports beside the scratch copy.
scratch="$tmp/scratch"
if MUTANTS_DIR="$scratch" timeout 300 "$co/scripts/mutants.sh" --only speed >"$tmp/only.log" 2>&1 &&
  grep -q '| caught |' "$scratch/MUTANTS.md" && [ ! -e "$co/tests/MUTANTS.md" ]; then
  ok "an --only run reports in the scratch directory"
else
  fail "an --only run: $(cat "$tmp/only.log")"
fi
if MUTANTS_DIR="$scratch" timeout 300 "$co/scripts/mutants.sh" --only speed --report "$tmp/r.md" \
  >"$tmp/report.log" 2>&1 && grep -q 'The speed reads 60' "$tmp/r.md" && [ ! -e "$co/tests/MUTANTS.md" ]; then
  ok "--report names the file"
else
  fail "--report: $(cat "$tmp/report.log")"
fi
if MUTANTS_DIR="$scratch" timeout 300 "$co/scripts/mutants.sh" >"$tmp/full.log" 2>&1 &&
  grep -q '| caught |' "$co/tests/MUTANTS.md" && [ "$(git_files)" = "$before" ]; then
  ok "a full run writes tests/MUTANTS.md"
else
  fail "a full run: $(cat "$tmp/full.log")"
fi

# A suite named with "@VAR=value" runs with that variable: the ratio change is caught only so.
cat >"$tmp/ratio.list" <<'EOF'
name: The ratio reads 1, seen by the suite at ratio 2
file: value.txt
suites: tst_value@FIXTURE_RATIO=2
old: ratio 2
new: ratio 1

name: The ratio reads 1, run without the variable
file: value.txt
suites: tst_value
old: ratio 2
new: ratio 1
EOF
MUTANTS_DIR="$scratch" timeout 300 "$co/scripts/mutants.sh" --list "$tmp/ratio.list" \
  --report "$tmp/ratio.md" >"$tmp/ratio.log" 2>&1
rc=$?
if ((rc == 1)) && grep -q 'seen by the suite at ratio 2 .*| caught | tst_value@FIXTURE_RATIO=2 |' "$tmp/ratio.md" &&
  grep -q 'run without the variable .*| missed |' "$tmp/ratio.md"; then
  ok "a suite named with @VAR=value runs with that variable"
else
  fail "@VAR=value (exit $rc): $(cat "$tmp/ratio.log" "$tmp/ratio.md" 2>/dev/null)"
fi

echo "$passed passed, $failed failed"
((failed == 0))
