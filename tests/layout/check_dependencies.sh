#!/usr/bin/env bash
# Checks that the folders of src/ depend on each other one way only: a file
# may include headers of its own folder and of the folders listed before its
# own, never of one listed after it. The README's layout section gives the
# same order and says why.
# Usage: check_dependencies.sh SRC_DIR
set -euo pipefail
src=$1

# From the bottom up.
order=(
  platform
  common/database/model
  common
  common/util
  common/spool
  common/tls
  common/metrics
  common/config
  common/logger
  common/database/mongodb
  common/files
  common/logger/tcp
  main
)

rank() {
  local folder=$1 i
  for i in "${!order[@]}"; do
    if [[ "${order[$i]}" == "$folder" ]]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

status=0
while IFS= read -r file; do
  relative=${file#"$src"/}
  folder=$(dirname "$relative")
  own=$(rank "$folder")
  if ((own < 0)); then
    echo "$relative: folder $folder is not in the layout's order" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    [[ -f "$src/$included" ]] || continue # a library's header
    target=$(dirname "$included")
    if (($(rank "$target") > own)); then
      echo "$relative includes $included: $folder may not use $target" >&2
      status=1
    fi
    # The log facade must not depend on the settings; only the logging
    # set-up loads them.
    if [[ "$folder" == common/logger && "$target" == common/config &&
      "$(basename "$relative")" != setup.* ]]; then
      echo "$relative includes $included: only the logging set-up uses the settings" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$file")
done < <(find "$src" -name '*.cpp' -o -name '*.hpp' | sort)
if ((status == 0)); then echo "every include points down the layout"; fi
exit "$status"
