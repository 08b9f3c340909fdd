#!/usr/bin/env bash
# Builds the libFuzzer targets of the relay's wire (preset "fuzz", clang) into build/fuzz and runs
# each for FUZZ_SECONDS (default 60) from its committed seed corpus in tests/fuzz/corpus/<target>.
# New inputs go to a scratch corpus under the build folder, so the committed seeds stay small.
# Exits non-zero when a target crashes or breaks one of its properties.
#   scripts/fuzz.sh [target...]      (default: every target)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$top/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_request fuzz_params fuzz_string fuzz_float)

"$top/scripts/setup.sh"
cd "$top"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  echo "== $t for ${seconds}s"
  if ! "$build/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$top/tests/fuzz/corpus/$t"; then
    echo "!! $t failed; the input is in $artifacts" >&2
    status=1
  fi
done
exit $status
