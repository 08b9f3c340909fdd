#!/usr/bin/env bash
# Builds the release-with-benchmarks preset and runs the end-to-end load tool against the real
# server on loopback. Arguments go to the tool (--quick for a short run, --help for the rest).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
scripts/setup.sh
cmake --preset bench
# The network files take minutes and gigabytes each to compile; keep the parallelism modest.
cmake --build --preset bench -j "${VELNOR_BUILD_JOBS:-4}" --target velnor-load velnor-server
exec build/bench/bench/velnor-load --server build/bench/velnor-server "$@"
