#!/usr/bin/env bash
# Builds and runs the test suite in one preset (default: dev), doing its own set-up first.
#   scripts/test.sh [preset] [ctest arguments...]
# Presets: dev (debug, warnings as errors), asan, tsan (runs the tests labelled "concurrency").
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-dev}
shift || true
"$top/scripts/setup.sh"
cd "$top"
# VELNOR_SQLITE_LIBRARY: the SQLite engine's library from another build of the same source and
# engine options, used instead of compiling it again (cmake/sqlite.cmake); unset, it is compiled here.
cmake --preset "$preset" -DVELNOR_SQLITE_LIBRARY="${VELNOR_SQLITE_LIBRARY:-}" >/dev/null
if [ "$preset" = tsan ]; then
  cmake --build --preset "$preset" --target velnor_concurrency_tests
else
  cmake --build --preset "$preset"
fi
# Two more tests than cores: the suite spends half its time waiting (on child processes, sockets
# and time limits), and a core left idle meanwhile is time lost.
jobs=$(($(nproc) + 2))
if [ "$preset" = tsan ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  ctest --preset "$preset" -j "$jobs" -L concurrency --no-tests=error "$@"
else
  [ "$preset" = asan ] && export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"
  ctest --preset "$preset" -j "$jobs" --no-tests=error "$@"
fi
