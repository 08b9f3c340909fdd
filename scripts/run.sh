#!/usr/bin/env bash
# Builds the release binary (doing its own set-up first) and runs the server in the foreground.
#   scripts/run.sh [flags...]     default flags: --data ./data
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release --target velnor-server
if [ $# -eq 0 ]; then set -- --data "$top/data"; fi
exec "$top/build/release/velnor-server" run "$@"
