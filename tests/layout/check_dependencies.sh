#!/usr/bin/env bash
# Checks the layout rule of src/: each top folder is one layer, and a file
# may include headers of its own top folder and of the folders listed before
# it, never of one listed after it; no files include each other in a loop.
# The order is the README's list under "Which folder may use which", read
# from there so that it is written once.
# Usage: check_dependencies.sh SRC_DIR README
set -euo pipefail
src=$1
readme=$2

mapfile -t order < <(sed -n '/^### Which folder may use which/,/^#/s/^[0-9]*\. `src\/\([a-z_]*\)`.*/\1/p' "$readme")
if ((${#order[@]} == 0)); then
  echo "$readme: no folder order under \"Which folder may use which\"" >&2
  exit 1
fi
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  relative=${file#"$src"/}
  folder=${relative%%/*}
  if [[ -z "${rank[$folder]+set}" ]]; then
    echo "$relative: folder $folder is not in the README's order" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    [[ -f "$src/$included" ]] || continue # a library's header
    target=${included%%/*}
    echo "$relative $included" >>"$edges"
    if ((${rank[$target]:-0} > ${rank[$folder]})); then
      echo "$relative includes $included: $folder may not use $target" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$file")
done < <(find "$src" -name '*.cpp' -o -name '*.hpp' | sort)

if ! tsort "$edges" >/dev/null 2>&1; then
  echo "files include each other in a loop:" >&2
  tsort "$edges" 2>&1 >/dev/null | sed -n '/input contains a loop/!s/^tsort: /  /p' >&2
  status=1
fi

if ((status == 0)); then
  between=$(awk '{ split($1, a, "/"); split($2, b, "/"); if (a[1] != b[1]) print a[1], b[1] }' \
    "$edges" | sort -u | wc -l)
  echo "every include points down the layout: ${#order[@]} folders, $between folder pairs joined by includes"
fi
exit "$status"
