#!/usr/bin/env bash
# Checks the documentation's shape: the README's first page stays under 80 lines and links
# every page of docs/, and every relative link in the README and docs/ leads to a file (and,
# with #anchor, to a heading of it) that exists.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
lines=$(wc -l <README.md)
[ "$lines" -lt 80 ] || { echo "FAIL: README.md has $lines lines, 80 or more"; fail=1; }
for page in docs/*.md; do
  grep -qF "]($page)" README.md || { echo "FAIL: README.md does not link $page"; fail=1; }
done
# A heading's anchor as the usual Markdown renderers make it: lower case, spaces to hyphens,
# other punctuation dropped.
anchors() { sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'; }
for doc in README.md docs/*.md; do
  while read -r target; do
    case "$target" in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    anchor=${target#"$path"}
    anchor=${anchor#\#}
    file=$doc
    [ -z "$path" ] || file=$(realpath -m "$(dirname "$doc")/$path")
    if [ ! -e "$file" ]; then
      echo "FAIL: $doc links $target, which does not exist"; fail=1
    elif [ -n "$anchor" ] && ! anchors "$file" | grep -qx -- "$anchor"; then
      echo "FAIL: $doc links $target, a heading $file does not have"; fail=1
    fi
  done < <(grep -o '\](\([^)]*\))' "$doc" | sed 's/^](//; s/)$//')
done
[ "$fail" -eq 0 ] || exit 1
echo "documentation: README.md $lines lines, links every page of docs/; all relative links lead somewhere"
