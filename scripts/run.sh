#!/usr/bin/env bash
# Builds the release binary (doing its own set-up first) and runs the server in the foreground.
#   scripts/run.sh [flags...]     adds --data ./data unless a --data flag is given
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release --target velnor-server
# The data folder the README's walkthrough links (`link --data ./data`), whatever else is given.
data_given=false
for arg in "$@"; do
  case "$arg" in
    --data | --data=* | -data | -data=*) data_given=true ;;
  esac
done
if ! $data_given; then set -- --data "$top/data" "$@"; fi
exec "$top/build/release/velnor-server" run "$@"
