#!/usr/bin/env bash
# Cross-check of the two builds: the Linux and the Windows velnor-server (the latter under Wine)
# each dial the Linux-built stand-in over loopback, answer the same requests, and stop on an
# interrupt (Wine hands SIGINT to the Windows program as a Ctrl+C console event). Their answers
# must be the same to the byte. Needs build/dev (scripts/test.sh) and build/windows-test
# (scripts/test-windows.sh) built.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fakeapp=$top/build/dev/tests/support/velnor-fakeapp
linux_exe=$top/build/dev/velnor-server
windows_exe=$top/build/windows-test/velnor-server.exe
export WINEPREFIX=${WINEPREFIX:-$top/.cache/wine}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 60 s for `text` in `file`.
wait_for() {
  for _ in $(seq 600); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "cross-check: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

requests=(
  '{"id":1,"op":"exec","c":"m","sql":"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, w REAL, b BLOB)"}'
  '{"id":2,"op":"many","c":"m","sql":"INSERT INTO t(name, w, b) VALUES(?,?,?)","begin":true,"ps":[["Zoë \"Z\"",0.1,{"$b":"AP8="}],["€",1e300,null]]}'
  '{"id":3,"op":"commit","c":"m"}'
  '{"id":"q","op":"exec","c":"r","sql":"SELECT id, name, w, b, length(name) FROM t ORDER BY id"}'
  '{"id":4,"op":"exec","c":"m","sql":"VACUUM"}'
  "{\"id\":5,\"op\":\"exec\",\"c\":\"m\",\"sql\":\"SELECT 1/0.0, -0.0, 9007199254740993, 'a' || char(0) || 'b'\"}"
)

# run <name> <data folder as the program sees it> <data folder on this machine> <program...>
run() {
  local name=$1 data=$2 host_data=$3
  shift 3
  local out=$work/$name.fake err=$work/$name.server
  mkfifo "$work/$name.in"
  "$fakeapp" <"$work/$name.in" >"$out" 2>&1 &
  local fake=$!
  pids+=($fake)
  exec 3>"$work/$name.in"
  wait_for "$out" "Type one request"
  mkdir -p "$host_data"
  { echo "{"; sed -n 's/^  \(".*\)$/  \1/p' "$out"; echo "}"; } >"$host_data/config.json"
  "$@" run --data "$data" --port 0 >"$err" 2>&1 &
  local server=$!
  pids+=($server)
  wait_for "$err" "connected to Velnor"
  # One request at a time: each answer is in before the next request goes.
  local n=0
  for r in "${requests[@]}"; do
    echo "$r" >&3
    n=$((n + 1))
    for _ in $(seq 600); do
      [ "$(grep -c '^<- message: ' "$out")" -ge "$n" ] && break
      sleep 0.1
    done
  done
  grep '^<- message: ' "$out" >"$work/$name.answers"
  [ "$(wc -l <"$work/$name.answers")" -eq "$n" ] || { echo "cross-check: $name didn't answer every request" >&2; cat "$out" >&2; return 1; }
  kill -INT "$server"
  local code=0
  wait "$server" || code=$?
  exec 3>&-  # the stand-in ends with its input
  wait "$fake" || true
  [ "$code" -eq 0 ] || { echo "cross-check: $name ended with $code" >&2; cat "$err" >&2; return 1; }
  grep -q ' stopped$' "$err" || { echo "cross-check: $name didn't log its stop" >&2; cat "$err" >&2; return 1; }
}

run linux "$work/linux data ü" "$work/linux data ü" "$linux_exe"
win_data='C:\ProgramData\Velnor Cross ü'
win_host="$WINEPREFIX/drive_c/ProgramData/Velnor Cross ü"
rm -rf "$win_host"
run windows "$win_data" "$win_host" /usr/lib/wine/wine64 "$windows_exe"
rm -rf "$win_host"

if ! diff "$work/linux.answers" "$work/windows.answers"; then
  echo "cross-check: the two builds answered differently" >&2
  exit 1
fi
sed 's/^<- message: /  /' "$work/windows.answers"
echo "cross-check: both builds gave the same $(wc -l <"$work/linux.answers") answers, byte for byte"
