#!/usr/bin/env bash
# Prints the library graph (each src/ folder's library and the velnor_* libraries its DEPS name) and
# fails when it has a cycle, when a library names one that isn't below it, or when a source file
# includes a header of a folder that isn't below its own. The order is cmake/deps.cmake's.
#   scripts/deps.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

read -r -a layers < <(sed -n 's/^set(VELNOR_LAYERS \(.*\))$/\1/p' cmake/deps.cmake)
[ "${#layers[@]}" -gt 0 ] || { echo "deps: no VELNOR_LAYERS in cmake/deps.cmake" >&2; exit 1; }
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

fail=0
edges=""
for dir in "${layers[@]}"; do
  file=src/$dir/CMakeLists.txt
  [ -f "$file" ] || continue
  # The DEPS of velnor_library(...): the words after DEPS up to the closing parenthesis.
  deps=$(tr '\n' ' ' <"$file" | sed -n 's/.*velnor_library([^)]*DEPS\([^)]*\)).*/\1/p' |
    tr ' ' '\n' | sed -n 's/^velnor_\([a-z0-9_]*\)$/\1/p' | grep -vx 'sqlite3\|warnings' || true)
  echo "$dir -> ${deps//$'\n'/ }"
  for d in $deps; do
    edges+="$dir $d"$'\n'
    if [ -z "${rank[$d]+x}" ] || [ "${rank[$d]}" -ge "${rank[$dir]}" ]; then
      echo "deps: velnor_$dir names velnor_$d, which isn't below it" >&2
      fail=1
    fi
  done
done

# tsort reports a loop on standard error and exits non-zero.
if ! printf '%s' "$edges" | tsort >/dev/null; then
  echo "deps: the library graph has a cycle" >&2
  fail=1
fi

# Headers: a file of src/<dir> includes only its own folder's and those of folders below it.
while IFS=: read -r path _ inc; do
  dir=${path#src/}
  dir=${dir%%/*}
  to=$(sed -n 's/.*#include "\([a-z0-9_]*\)\/.*/\1/p' <<<"$inc")
  [ -n "${rank[$dir]+x}" ] && [ -n "$to" ] && [ "$to" != "$dir" ] || continue
  if [ -z "${rank[$to]+x}" ] || [ "${rank[$to]}" -ge "${rank[$dir]}" ]; then
    echo "deps: $path includes $to/, which isn't below $dir" >&2
    fail=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' src)

if [ "$fail" -ne 0 ]; then
  echo "deps: the library graph is broken (order: ${layers[*]})" >&2
  exit 1
fi
echo "deps: no cycle; every library and include points down (order: ${layers[*]})"
