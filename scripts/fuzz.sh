#!/usr/bin/env bash
# Builds the libFuzzer targets of the relay's wire (preset "fuzz", clang) into build/fuzz and runs
# each for FUZZ_SECONDS (default 60) from its committed seed corpus in tests/fuzz/corpus/<target>,
# as many at once as there are cores.
# New inputs go to a scratch corpus under the build folder, so the committed seeds stay small.
# Exits non-zero when a target crashes or breaks one of its properties.
#   scripts/fuzz.sh [target...]      (default: every target; FUZZ_BUILD_ONLY=1 only builds them)
# VELNOR_SQLITE_LIBRARY names a SQLite engine library to take instead of compiling it, as in scripts/test.sh.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$top/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_request fuzz_params fuzz_string fuzz_float fuzz_frames)

"$top/scripts/setup.sh"
cd "$top"
cmake --preset fuzz -B "$build" -DVELNOR_SQLITE_LIBRARY="${VELNOR_SQLITE_LIBRARY:-}" >/dev/null
cmake --build "$build" --target "${targets[@]}"
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
# The targets run side by side, one per core (each is one process on one thread), so the time a
# run takes is FUZZ_SECONDS per round of cores, not per target. Each target's output is printed
# whole once it ends.
status=0
fuzz() {
  local t=$1 work="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  mkdir -p "$work" "$artifacts"
  "$build/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$top/tests/fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1
}
report() {
  local t=$1 code=$2
  echo "== $t for ${seconds}s"
  cat "$build/$t.log"
  if [ "$code" -ne 0 ]; then
    echo "!! $t failed; the input is in $build/artifacts/$t/" >&2
    status=1
  fi
}
cores=$(nproc)
for ((i = 0; i < ${#targets[@]}; i += cores)); do
  round=("${targets[@]:i:cores}")
  pids=()
  for t in "${round[@]}"; do
    fuzz "$t" &
    pids+=($!)
  done
  for j in "${!round[@]}"; do
    code=0
    wait "${pids[$j]}" || code=$?
    report "${round[$j]}" "$code"
  done
done
exit $status
