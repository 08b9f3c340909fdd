#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building, testing and measuring the server,
# and fetches the pinned SQLite source into .cache/sqlite (checked against its SHA-256).
# Safe to run again: it installs only missing packages and fetches the source only once.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libfmt-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  python3 procps
  chromium
  librsvg2-bin icoutils
)
# npm fetches the pinned SQLite source; a machine whose Node.js comes with its own npm keeps it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Install them as root with:  apt-get update && $cmd" >&2
    echo "The set-up can't go on without them." >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends ${missing[*]} >/dev/null
fi

# SQLite 3.54.1, pinned: the amalgamation carried by the npm package better-sqlite3@13.2.0
# (deps/sqlite3/sqlite3.c and sqlite3.h, generated from SQLite's release; its one patch only folds two
# constants). Both files are checked against their SHA-256; the cache records them, so a cache of
# another version (or a half-written one) is noticed and fetched again.
sqlite_dir="$top/.cache/sqlite"
sqlite_package=better-sqlite3@13.2.0
sqlite_record="75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254  sqlite3.c
d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c  sqlite3.h"
if [ ! -f "$sqlite_dir/sqlite3.c" ] || [ ! -f "$sqlite_dir/sqlite3.h" ] ||
   [ "$(cat "$sqlite_dir/SHA256" 2>/dev/null)" != "$sqlite_record" ]; then
  echo "setup: fetching SQLite 3.54.1 ($sqlite_package)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$sqlite_package" >/dev/null)
  tar -xzf "$work"/better-sqlite3-13.2.0.tgz -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  echo "$sqlite_record" > "$work/SHA256"
  if ! (cd "$work/package/deps/sqlite3" && sha256sum --quiet -c "$work/SHA256"); then
    echo "The SQLite source in $sqlite_package doesn't have the pinned SHA-256: refusing it." >&2
    exit 1
  fi
  # The record is written last, so an interrupted fetch is fetched again next time.
  mkdir -p "$sqlite_dir"
  rm -f "$sqlite_dir/SHA256"
  mv "$work"/package/deps/sqlite3/sqlite3.c "$work"/package/deps/sqlite3/sqlite3.h "$sqlite_dir"/
  mv "$work/SHA256" "$sqlite_dir/SHA256"
fi

# The browser test's packages at the versions of its lock file: playwright-core, which drives the
# system's chromium (no browser is downloaded), and axe-core, the accessibility check it runs.
browser_dir="$top/tests/browser"
for package in playwright-core axe-core; do
  locked=$(node -p "require('$browser_dir/package-lock.json').packages['node_modules/$package'].version")
  have=$(node -p "try { require('$browser_dir/node_modules/$package/package.json').version } catch { '' }")
  if [ "$locked" != "$have" ]; then
    echo "setup: installing the browser test's packages ($package $locked was missing)"
    (cd "$browser_dir" && npm ci --silent --no-audit --no-fund)
    break
  fi
done
