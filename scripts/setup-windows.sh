#!/usr/bin/env bash
# Set-up for the Windows build, on top of scripts/setup.sh: the mingw-w64 cross compiler and its
# binutils (windres compiles the program's resources), Wine to run the tests, and OpenSSL
# cross-built as static libraries from Debian's own source package.
#
# OpenSSL is fetched with `apt-get source` through a private apt folder (.cache/apt-src) whose
# deb-src list is made from this machine's own Debian sources, so apt checks the signed hashes.
# It is built once into .cache/openssl-mingw64 (include/, lib64/libssl.a, lib64/libcrypto.a);
# other worktrees may point OPENSSL_MINGW_DIR at an existing build to reuse it.
# Safe to run again: it installs only missing packages and builds OpenSSL only once.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine64 wine libgnutls30 ca-certificates dpkg-dev make perl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Install them as root with:  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "setup-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends ${missing[*]} >/dev/null
fi

ssl_dir=${OPENSSL_MINGW_DIR:-$top/.cache/openssl-mingw64}
if [ -f "$ssl_dir/lib64/libssl.a" ] && [ -f "$ssl_dir/lib64/libcrypto.a" ]; then
  exit 0
fi

echo "setup-windows: fetching and cross-building OpenSSL (once)"
apt_dir="$top/.cache/apt-src"
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" "$apt_dir/state/lists/partial" \
  "$apt_dir/cache/archives/partial"
# The machine's own sources, as deb-src entries (the same archives, suites and signing keys).
sources=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources" ]; then
  sed -e 's/^Types:.*/Types: deb-src/' "$sources" > "$apt_dir/etc/sources.list.d/debian-src.sources"
else
  grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > "$apt_dir/etc/sources.list.d/debian-src.list"
fi
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
  -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" update -qq
src_work="$apt_dir/src"
rm -rf "$src_work"
mkdir -p "$src_work"
# Newest first; a mirror may list a version whose files it no longer (or not yet) serves.
fetched=
for v in $(apt-cache "${apt_opts[@]}" showsrc openssl | awk '$1 == "Version:" {print $2}' | sort -V -r -u); do
  if (cd "$src_work" && apt-get "${apt_opts[@]}" source -qq "openssl=$v" >/dev/null 2>&1); then fetched=$v; break; fi
  rm -rf "${src_work:?}"/*
done
[ -n "$fetched" ] || { echo "setup-windows: no version of Debian's openssl source could be fetched" >&2; exit 1; }
echo "setup-windows: building OpenSSL $fetched"
src=$(find "$src_work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$src" ] || { echo "setup-windows: apt-get source openssl gave no source folder" >&2; exit 1; }

# What the program never uses: old and national ciphers and digests, engines and the legacy
# provider, datagram TLS, SSL 3 and SRP, and the message formats other than TLS's (CMS, CMP,
# timestamps, certificate transparency): a sixth of the library's files, none of which a TLS 1.2
# or 1.3 connection with RSA or EC certificates needs.
unused=(no-legacy no-engine no-comp no-dtls no-ssl3 no-srp no-srtp no-sctp no-idea no-camellia no-seed
  no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 no-aria no-gost
  no-siv no-ocb no-scrypt no-cms no-cmp no-ts no-ct)
build="$src_work/build"
mkdir -p "$build"
jobs=${BUILD_JOBS:-$(nproc)}
(
  cd "$build"
  "$src/Configure" mingw64 no-shared no-tests "${unused[@]}" --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$ssl_dir" --libdir=lib64 >/dev/null
  make -s -j"$jobs" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null 2>&1
)
rm -rf "$src_work"
echo "setup-windows: OpenSSL is in $ssl_dir"
