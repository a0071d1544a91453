#!/usr/bin/env bash
# Mutation check: applies each small source change of scripts/mutants.list, one at a time,
# to a scratch copy of the tree, rebuilds only the suites that should catch it and runs
# them. Prints each change as caught, missed or not applied, writes a report and exits
# non-zero when a change was missed (without a reason in the list), not applied (its
# original text is not found exactly once: the source drifted) or did not build.
#
#   scripts/mutants.sh [--only REGEX] [--list FILE] [--report FILE] [--check]
#
# --check only verifies that every change of the list still applies, without building.
# The report of a full run of scripts/mutants.list replaces tests/MUTANTS.md; that of a
# partial run (--only or --list) goes to MUTANTS.md in the scratch directory. --report
# names another file.
#
# MUTANTS_DIR     scratch directory, kept between runs (default /tmp/tarnel-mutants); it
#                 must lie outside the checkout and not hold it: the scratch copy is pruned
#                 of every file the checkout does not have
# MUTANTS_TIMEOUT seconds for one suite run (default 300)
# A compiler launcher such as ccache is used when CMAKE_CXX_COMPILER_LAUNCHER names one.
set -uo pipefail
shopt -u patsub_replacement 2>/dev/null || true

root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/scripts/mutants.list"
report=""
only=""
check_only=0
while (($#)); do
  case "$1" in
    --check) check_only=1; shift ;;
    --only) only="$2"; shift 2 ;;
    --list) list="$2"; shift 2 ;;
    --report) report="$2"; shift 2 ;;
    *) echo "usage: $0 [--only REGEX] [--list FILE] [--report FILE] [--check]" >&2; exit 2 ;;
  esac
done
scratch="${MUTANTS_DIR:-/tmp/tarnel-mutants}"
suite_timeout="${MUTANTS_TIMEOUT:-300}"
src="$scratch/src"
build="$scratch/build"
logs="$scratch/logs"
if [ -z "$report" ]; then
  if [ -z "$only" ] && [ "$list" = "$root/scripts/mutants.list" ]; then
    report="$root/tests/MUTANTS.md"
  else
    report="$scratch/MUTANTS.md"
  fi
fi

# ---- the list: blocks of "key: value" lines separated by blank lines ----------------------
names=() files=() suites=() olds=() news=() whys=()
parse_list() {
  local name="" file="" suite="" old="" new="" why="" have_old=0 have_new=0 line key value
  flush() {
    if [ -n "$name$file$suite$old" ]; then
      if [ -z "$name" ] || [ -z "$file" ] || [ -z "$suite" ] || [ "$have_old" = 0 ] || [ -z "$old" ]; then
        echo "mutants.list: incomplete entry '${name:-?}' (needs name, file, suites, old)" >&2
        exit 2
      fi
      names+=("$name"); files+=("$file"); suites+=("$suite")
      olds+=("$old"); news+=("$new"); whys+=("$why")
    fi
    name="" file="" suite="" old="" new="" why="" have_old=0 have_new=0
  }
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      '#'*) continue ;;
      '') flush; continue ;;
    esac
    key=${line%%:*}
    value=${line#*:}
    value=${value# }
    case "$key" in
      name) name="$value" ;;
      file) file="$value" ;;
      suites) suite="$value" ;;
      why) why="$value" ;;
      old) if ((have_old)); then old+=$'\n'"$value"; else old="$value"; have_old=1; fi ;;
      new) if ((have_new)); then new+=$'\n'"$value"; else new="$value"; have_new=1; fi ;;
      *) echo "mutants.list: unknown key '$key' in: $line" >&2; exit 2 ;;
    esac
  done <"$list"
  flush
}
parse_list

selected=()
for i in "${!names[@]}"; do
  if [ -z "$only" ] || [[ ${names[$i]} =~ $only ]]; then selected+=("$i"); fi
done
if ((${#selected[@]} == 0)); then echo "no mutant matches '$only'" >&2; exit 2; fi

# Times the original text of change $1 occurs in its file of tree $2 (0, 1 or 2 for "more").
occurrences() {
  local f="$2/${files[$1]}" old=${olds[$1]} content rest count=0
  [ -f "$f" ] || { echo 0; return; }
  content=$(cat "$f"; printf x)
  rest=${content%x}
  while [[ $rest == *"$old"* ]] && ((count < 2)); do
    rest=${rest#*"$old"}
    count=$((count + 1))
  done
  echo "$count"
}

if ((check_only)); then
  bad=0
  for i in "${selected[@]}"; do
    c=$(occurrences "$i" "$root")
    if [ "$c" != 1 ]; then
      echo "NOT APPLIED: ${names[$i]} (${files[$i]}: original text found $c times)" >&2
      bad=$((bad + 1))
    fi
  done
  echo "${#selected[@]} changes, $bad not applicable"
  ((bad == 0)); exit
fi

# ---- scratch copy and its build directory ---------------------------------------------------
# The copy is pruned of every file the checkout lacks, .git included: it must never be the
# checkout, lie inside it or hold it. Compared as real paths, so links and ".." cannot hide it.
real_root=$(realpath -e "$root") || exit 2
root_base=${real_root%/}
for dir in "$scratch" "$src"; do
  real=$(realpath -m "$dir") || exit 2
  base=${real%/}
  case "$real_root/" in
    "$base"/*)
      echo "refusing to run: $dir is or holds the checkout $root (set MUTANTS_DIR outside it)" >&2
      exit 2 ;;
  esac
  case "$real/" in
    "$root_base"/*)
      echo "refusing to run: $dir lies inside the checkout $root (set MUTANTS_DIR outside it)" >&2
      exit 2 ;;
  esac
done
echo "== scratch copy in $scratch"
mkdir -p "$scratch" "$logs"
# Only files whose content differs are copied, with a fresh modification time, so that the
# kept build directory rebuilds exactly what changed since the last run (a copy keeping the
# tree's times could look older than objects built from a change of the last run).
mkdir -p "$src"
(cd "$root" && find . -path './build*' -prune -o -path './.git' -prune -o -path './fuzz/corpus' -prune \
  -o -type f -print | sort) >"$scratch/files.txt"
while IFS= read -r rel; do
  if ! cmp -s "$root/$rel" "$src/$rel"; then
    mkdir -p "$src/$(dirname "$rel")"
    cp "$root/$rel" "$src/$rel"
  fi
done <"$scratch/files.txt"
(cd "$src" && find . -type f -print | sort) | comm -13 "$scratch/files.txt" - |
  while IFS= read -r rel; do rm -f "$src/$rel"; done
if [ ! -f "$build/build.ninja" ]; then
  nice cmake -S "$src" -B "$build" -G Ninja -DTARNEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    { echo "configure failed" >&2; exit 2; }
fi

# Executables (targets) of a suites field: "tst_a:fn1,fn2 tst_b@V=1" -> "tst_a tst_b".
targets_of() {
  local s out=()
  for s in $1; do s=${s%%@*}; out+=("${s%%:*}"); done
  echo "${out[*]}"
}

build_targets() { # targets... ; output to $1.log
  local log="$1"; shift
  nice cmake --build "$build" -j "$(nproc)" --target "$@" >"$log" 2>&1
}

# Runs the suites of a field; prints the first one that failed, returns non-zero then.
# "tst_a:fn@VAR=value@VAR2=value" runs tst_a's fn with those variables set.
run_suites() {
  local entry suite exe fns envs tag log rc
  for entry in $1; do
    suite=${entry%%@*}
    exe=${suite%%:*}
    fns=() envs=()
    if [[ $suite == *:* ]]; then IFS=, read -r -a fns <<<"${suite#*:}"; fi
    if [[ $entry == *@* ]]; then IFS=@ read -r -a envs <<<"${entry#*@}"; fi
    tag=${entry#"$suite"}
    log="$logs/$2-$exe${tag//[^A-Za-z0-9_.=-]/_}.log"
    (cd "$build/tests" && QT_QPA_PLATFORM=offscreen TARNEL_CYCLES=20 TARNEL_SOAK_SECONDS=10 \
      env "${envs[@]}" nice timeout "$suite_timeout" "./$exe" "${fns[@]}") >"$log" 2>&1
    rc=$?
    if ((rc != 0)); then
      if ((rc == 124)); then echo "$entry (timed out)"; else echo "$entry"; fi
      return 1
    fi
  done
  return 0
}

all_targets=()
all_entries=""
for i in "${selected[@]}"; do
  for t in $(targets_of "${suites[$i]}"); do
    [[ " ${all_targets[*]} " == *" $t "* ]] || all_targets+=("$t")
  done
  for s in ${suites[$i]}; do
    [[ " $all_entries " == *" $s "* ]] || all_entries+=" $s"
  done
done

started=$(date +%s)
echo "== baseline: building and running ${#all_targets[@]} suites unchanged"
if ! build_targets "$logs/baseline-build.log" "${all_targets[@]}"; then
  tail -n 40 "$logs/baseline-build.log"; echo "the unchanged tree does not build" >&2; exit 2
fi
if failed=$(run_suites "$all_entries" baseline); then :; else
  echo "baseline failed in $failed (see $logs); fix that before judging mutants" >&2; exit 2
fi

# ---- the mutants -------------------------------------------------------------------------
results=() caught_by=() secs=()
n_caught=0 n_missed=0 n_explained=0 n_not_applied=0 n_build=0
total=${#selected[@]}
k=0
for i in "${selected[@]}"; do
  k=$((k + 1))
  t0=$(date +%s)
  f="$src/${files[$i]}"
  old=${olds[$i]}
  new=${news[$i]}
  result="" by=""
  if [ ! -f "$f" ]; then
    result="not applied"; by="no file ${files[$i]}"
  else
    content=$(cat "$f"; printf x)
    content=${content%x}
    count=$(occurrences "$i" "$src")
    if ((count != 1)); then
      result="not applied"
      by="original text found $count times"
    else
      cp "$f" "$scratch/original"
      printf '%s' "${content%%"$old"*}$new${content#*"$old"}" >"$f"
      if ! build_targets "$logs/mutant-$k-build.log" $(targets_of "${suites[$i]}"); then
        result="build failed"; by="see $logs/mutant-$k-build.log"
      elif failed=$(run_suites "${suites[$i]}" "mutant-$k"); then
        result="missed"
      else
        result="caught"; by="$failed"
      fi
      # A fresh modification time, so that the next build compiles the original again.
      cp "$scratch/original" "$f"
      touch "$f"
    fi
  fi
  case "$result" in
    caught) n_caught=$((n_caught + 1)) ;;
    missed) if [ -n "${whys[$i]}" ]; then result="missed, explained"; n_explained=$((n_explained + 1)); else n_missed=$((n_missed + 1)); fi ;;
    "not applied") n_not_applied=$((n_not_applied + 1)) ;;
    "build failed") n_build=$((n_build + 1)) ;;
  esac
  results[$i]="$result"; caught_by[$i]="$by"; secs[$i]=$(($(date +%s) - t0))
  if [ "$result" = "not applied" ]; then
    echo "[$k/$total] NOT APPLIED: ${names[$i]} (${files[$i]}: $by)" >&2
  fi
  printf '[%d/%d] %-17s %s (%ss)%s\n' "$k" "$total" "$result" "${names[$i]}" "${secs[$i]}" "${by:+  <- $by}"
done
elapsed=$(($(date +%s) - started))

# ---- report ----------------------------------------------------------------------------------
md_cell() { local s=${1//|/\\|}; s=${s//$'\n'/ ⏎ }; printf '%s' "$s"; }
{
  echo "# Mutation check"
  echo
  echo "Last run of \`scripts/mutants.sh\`${only:+ (only \`$only\`)}: $(date -u '+%Y-%m-%d %H:%M UTC'), $total changes in ${elapsed} s"
  echo "(baseline build and run included) on $(nproc) shared cores."
  echo
  echo "Caught: $n_caught. Missed: $n_missed. Missed but explained: $n_explained. Not applied: $n_not_applied. Did not build: $n_build."
  echo
  echo "Each change is applied alone to a scratch copy of the tree; \"caught\" names the first suite"
  echo "(and test functions) that failed with it. The list is \`scripts/mutants.list\`."
  echo
  echo "| # | Change | File | Original → replacement | Result | Caught by / why it cannot matter | s |"
  echo "|---|---|---|---|---|---|---|"
  k=0
  for i in "${selected[@]}"; do
    k=$((k + 1))
    note=${caught_by[$i]}
    if [[ ${results[$i]} == missed* ]]; then note=${whys[$i]:-no reason given}; fi
    printf '| %d | %s | `%s` | `%s` → `%s` | %s | %s | %s |\n' "$k" "$(md_cell "${names[$i]}")" "${files[$i]}" \
      "$(md_cell "${olds[$i]}")" "$(md_cell "${news[$i]:-(removed)}")" "${results[$i]}" "$(md_cell "$note")" "${secs[$i]}"
  done
} >"$report"

echo "== $n_caught caught, $n_missed missed, $n_explained missed but explained, $n_not_applied not applied, $n_build did not build; ${elapsed} s; report in $report"
if ((n_missed + n_not_applied + n_build > 0)); then exit 1; fi
exit 0
