#!/usr/bin/env bash
# kalsrv's memory with the fleet status recording, beside --no-status. Prints
# figures only; nothing here fails on them.
#
#   bench/kalsrv/status-memory.sh [path/to/kalsrv]     (default: dist/kalsrv)
#
#   1. one address floods kalsrv (CLIENTS connections at a time, remote calls
#      and archive downloads, no connection checks) for SECONDS;
#   2. REGISTERS registers, each from its own loopback address, run update
#      sequences without pause for SECONDS.
# Each prints kalsrv's resident memory every SAMPLE seconds, with the status
# on (a state file) and off, and the state file's size at the end.
#
# Settings (environment): SECONDS_EACH (120), CLIENTS (200), REGISTERS (2000),
# SAMPLE (10). QUICK=1 makes it small, for a check that the benchmark runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
kalsrv=${1:-$repo/dist/kalsrv}
[[ -x $kalsrv ]] || { echo "kalsrv not found at $kalsrv (build it, or pass its path)" >&2; exit 2; }

SECONDS_EACH=${SECONDS_EACH:-120}
CLIENTS=${CLIENTS:-200}
REGISTERS=${REGISTERS:-2000}
SAMPLE=${SAMPLE:-10}
if [[ ${QUICK:-0} == 1 ]]; then
  SECONDS_EACH=6 CLIENTS=20 REGISTERS=100 SAMPLE=2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kalsrv-status-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

g++ -O2 -std=c++20 -pthread -o "$work/registers" "$here/registers.cpp"
rel=$work/release
mkdir -p "$rel/programas" "$rel/pacotes" "$rel/perifericos"
for name in Kal KalSinc; do head -c 200000 /dev/urandom >"$rel/programas/$name.exe"; done
for ((i = 0; i < 20; i++)); do head -c 20000 /dev/urandom >"$rel/pacotes/$(printf 'PKG_MOD%05d.bpl' "$i")"; done
echo '*;*;S' >"$rel/caixas.csv"
"$kalsrv" keygen --out "$work/key" >/dev/null 2>&1

start() {  # name, options...; sets pid and port
  local name=$1
  shift
  "$kalsrv" --release "$rel" --key "$work/key/release-key.pem" --listen 127.0.0.1:0 \
    --cache "$work/cache-$name" --log "$work/$name.log" "$@" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/$name.err" 2>/dev/null && break
    sleep 0.05
  done
  port=$(sed -n 's/^kalsrv: listening on http:\/\/127.0.0.1://p' "$work/$name.err" | head -1)
  [[ -n $port ]] || { echo "kalsrv ($name) did not start:" >&2; cat "$work/$name.err" >&2; exit 1; }
}
# shellcheck source=memory.sh
source "$here/memory.sh"

# One load against kalsrv with the status on and, at the same time, another
# kalsrv with it off; resident memory (MB) sampled on both.
measure() {  # title, registers arguments...
  local title=$1
  shift
  start on-$RANDOM --state "$work/status-$RANDOM.db"
  local on_pid=$pid on_port=$port on_err
  on_err=$(ls -t "$work"/on-*.err | head -1)
  start off-$RANDOM --no-status
  local off_pid=$pid off_port=$port
  local state
  state=$(ls -t "$work"/status-*.db | head -1)
  echo
  echo "== $title, $SECONDS_EACH s"
  "$work/registers" "$on_port" "$@" >"$work/on.out" &
  local l1=$!
  "$work/registers" "$off_port" "$@" >"$work/off.out" &
  local l2=$!
  printf '%8s | %14s %14s\n' "second" "status on MB" "status off MB"
  sample_memory "$SECONDS_EACH" "$SAMPLE" "$on_pid" "$off_pid"
  wait "$l1" "$l2"
  read -r n s _ _ f <"$work/on.out"
  read -r n2 s2 _ _ f2 <"$work/off.out"
  printf '   requests: status on %s (%.0f/s, %s failed), off %s (%.0f/s, %s failed)\n' \
    "$n" "$(awk "BEGIN{print $n/$s}")" "$f" "$n2" "$(awk "BEGIN{print $n2/$s2}")" "$f2"
  printf '   peak (VmHWM): on %s, off %s; state file %s KB (+ WAL %s KB)\n' \
    "$(mem "$on_pid" VmHWM)" "$(mem "$off_pid" VmHWM)" \
    "$(du -k "$state" | cut -f1)" "$(du -k "$state-wal" 2>/dev/null | cut -f1 || echo 0)"
  local json_start json_kb
  json_start=$(date +%s.%N)
  json_kb=$(curl -s "http://127.0.0.1:$on_port/status.json" | wc -c)
  printf '   /status.json first page: %s KB in %.2f s; kalsrv warnings: %s\n' "$((json_kb / 1024))" \
    "$(awk "BEGIN{print $(date +%s.%N) - $json_start}")" "$(grep -c 'warning' "$work"/on-*.log 2>/dev/null | tail -1)"
  grep -h 'fleet status:' "$on_err" "$work"/on-*.log 2>/dev/null | cut -d' ' -f3- | sort | uniq -c | head -5 | sed 's/^/     /' || true
  kill "$on_pid" "$off_pid" 2>/dev/null
  wait "$on_pid" "$off_pid" 2>/dev/null || true
  rm -f "$work"/on-*.log "$work"/on-*.err
}

measure "one address, $CLIENTS connections at a time, remote calls and archives, no connection checks" \
  "$CLIENTS" "$SECONDS_EACH" flood
measure "$REGISTERS registers, update sequences without pause" "$REGISTERS" "$SECONDS_EACH"
