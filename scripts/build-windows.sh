#!/usr/bin/env bash
# Cross-builds the Windows program, build/windows/velnor-server.exe, doing its own set-up first
# (scripts/setup-windows.sh: mingw-w64, Wine, and OpenSSL built once from Debian's source package).
#   scripts/build-windows.sh [preset]     (default: windows, the release build; windows-test adds the tests)
# The OpenSSL build is cached in .cache/openssl-mingw64; set OPENSSL_MINGW_DIR to use one made
# elsewhere (another worktree's .cache/openssl-mingw64, say) instead of building it again.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-windows}
"$top/scripts/setup-windows.sh"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" ${BUILD_JOBS:+-j "$BUILD_JOBS"}
echo "build-windows: $top/build/$preset/velnor-server.exe"
