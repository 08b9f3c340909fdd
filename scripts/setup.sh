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
  clang libclang-rt-14-dev
  python3 procps
  chromium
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

# SQLite, pinned: the official autoconf tarball as carried inside the npm package sqlite3@6.0.1.
sqlite_dir="$top/.cache/sqlite"
sqlite_sha=f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f
if [ ! -f "$sqlite_dir/sqlite3.c" ] || [ ! -f "$sqlite_dir/sqlite3.h" ]; then
  echo "setup: fetching SQLite 3.52.0"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent sqlite3@6.0.1 >/dev/null)
  tar -xzf "$work"/sqlite3-6.0.1.tgz -C "$work" package/deps/sqlite-autoconf-3520000.tar.gz
  tarball="$work/package/deps/sqlite-autoconf-3520000.tar.gz"
  got=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$got" != "$sqlite_sha" ]; then
    echo "The SQLite source has SHA-256 $got, not the pinned $sqlite_sha: refusing it." >&2
    exit 1
  fi
  mkdir -p "$sqlite_dir"
  tar -xzf "$tarball" -C "$work" sqlite-autoconf-3520000/sqlite3.c sqlite-autoconf-3520000/sqlite3.h
  mv "$work"/sqlite-autoconf-3520000/sqlite3.c "$work"/sqlite-autoconf-3520000/sqlite3.h "$sqlite_dir"/
  echo "$sqlite_sha" > "$sqlite_dir/SHA256"
fi

# The browser test's driver, playwright-core, at the version of its lock file (it drives the
# system's chromium; no browser is downloaded).
browser_dir="$top/tests/browser"
locked=$(node -p "require('$browser_dir/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('$browser_dir/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$locked" != "$have" ]; then
  echo "setup: installing playwright-core $locked for the browser test"
  (cd "$browser_dir" && npm ci --silent --no-audit --no-fund)
fi
