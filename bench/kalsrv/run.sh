#!/usr/bin/env bash
# kalsrv under load, beside nginx serving the same archives as static files
# (kalsrv pack). Prints figures only; nothing here fails on them.
#
#   bench/kalsrv/run.sh [path/to/kalsrv]     (default: dist/kalsrv)
#
#   1. archive throughput and latency at 1, 32, 200 and 1000 connections;
#   2. small requests with and without SLOW sockets sending a byte a second,
#      and remote calls beside 64 sockets sending request bodies a byte a
#      second;
#   3. REGISTERS simulated registers running full update sequences (every
#      remote call of a run, then two archives and their signatures) for
#      LOAD_SECONDS, alone and with SLOW slow sockets open; kalsrv's peak
#      memory after each;
#   4. the request path with the fleet status off and on.
#
# Settings (environment): REGISTERS (1000), SLOW (1000), LOAD_SECONDS (120),
# FETCH_SECONDS (10), PAUSE_MS between a register's calls (100), FILES (30
# archives of 1 to 50 MB for the throughput part), ROUNDS (2 turns each of
# kalsrv and nginx in parts 1 and 2), KALSRV_OPTS (more options
# for the kalsrv of parts 1 to 3, e.g. --no-status). QUICK=1 makes every
# part small, for a check that the benchmark runs.
#
# Everything runs on 127.0.0.1 in a temporary folder that is removed at the
# end. Needs g++ with Boost (libboost-dev), curl, nginx and awk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
kalsrv=${1:-$repo/dist/kalsrv}
[[ -x $kalsrv ]] || { echo "kalsrv not found at $kalsrv (build it, or pass its path)" >&2; exit 2; }
kalsrv=$(cd "$(dirname "$kalsrv")" && pwd)/$(basename "$kalsrv")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { echo "nginx not found" >&2; exit 2; }

REGISTERS=${REGISTERS:-1000}
SLOW=${SLOW:-1000}
LOAD_SECONDS=${LOAD_SECONDS:-120}
FETCH_SECONDS=${FETCH_SECONDS:-10}
PAUSE_MS=${PAUSE_MS:-100}
FILES=${FILES:-30}
ROUNDS=${ROUNDS:-2}
if [[ ${QUICK:-0} == 1 ]]; then
  REGISTERS=50 SLOW=50 LOAD_SECONDS=3 FETCH_SECONDS=2 FILES=4
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kalsrv-bench-XXXXXX")
kalsrv_pid=""
nginx_pid=""
cleanup() {
  [[ -n $kalsrv_pid ]] && kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n ${off_pid:-} ]] && kill "$off_pid" 2>/dev/null && wait "$off_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
# shellcheck source=memory.sh
source "$here/memory.sh"
hwm() { mem "$kalsrv_pid" VmHWM; }

echo "== building the load generator"
g++ -O2 -std=c++20 -Wno-mismatched-new-delete "$here/load.cpp" -o "$work/load" -pthread
load=$work/load

echo "== release: $FILES archives of 1 to 50 MB for throughput; 14 programs, 20 packages, 110 peripheral files for the registers"
rel=$work/release
mkdir -p "$rel/programas" "$rel/pacotes" "$rel/perifericos"
big=()
for ((i = 0; i < FILES; i++)); do
  mb=$((1 + (i * 49 + 14) / 29))
  bytes=$((mb * 1000 * 1000))
  name=$(printf 'Kal%02d.exe' "$i")
  {
    head -c $((bytes / 2)) /dev/urandom
    (yes "Kalimbo register module $i: resource table, strings, code" || true) | head -c $((bytes - bytes / 2))
  } >"$rel/programas/$name"
  big+=("/arquivos/programas/$name.zip")
done
small=()
for name in Kal KalSinc KalFid KalImp KalCfg KalRel KalEst KalPdv KalCom KalTef KalNfc KalSat KalBkp KalMon; do
  head -c $((100000 + RANDOM * 10)) /dev/urandom >"$rel/programas/$name.exe"
  small+=("/arquivos/programas/$name.exe.zip")
done
for name in _rtl _vcl _db _dll; do head -c 300000 /dev/urandom >"$rel/programas/$name.bpl"; done
for ((i = 0; i < 20; i++)); do head -c 50000 /dev/urandom >"$rel/pacotes/$(printf 'PKG_MOD%05d.bpl' "$i")"; done
for ((i = 0; i < 110; i++)); do head -c 20000 /dev/urandom >"$rel/perifericos/Perif$i.dll"; done
echo '*;*;S' >"$rel/caixas.csv"

"$kalsrv" keygen --out "$work/key" >/dev/null 2>&1
t0=$(now)
"$kalsrv" pack --release "$rel" --key "$work/key/release-key.pem" --out "$work/www" 2>/dev/null
printf '   kalsrv pack: %.1f s\n' "$(calc "$(now) - $t0")"

# Every client here but the simulated registers connects from 127.0.0.1, far
# beyond the connections one register would open: lift the per-address limit.
# shellcheck disable=SC2086  # KALSRV_OPTS: options of one's own, split on blanks
"$kalsrv" --release "$rel" --key "$work/key/release-key.pem" --listen 127.0.0.1:0 \
  --cache "$work/cache" --log "$work/kalsrv-requests.log" --connections-per-address 5000 \
  ${KALSRV_OPTS:-} 2>"$work/kalsrv.log" &
kalsrv_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/kalsrv.log" 2>/dev/null && break
  sleep 0.05
done
kalsrv_port=$(head -1 "$work/kalsrv.log" | sed -n 's/^kalsrv: listening on http:\/\/127.0.0.1://p')
[[ -n $kalsrv_port ]] || { echo "kalsrv did not start:" >&2; cat "$work/kalsrv.log" >&2; exit 1; }

# Both servers get the same cores and as many workers: kalsrv runs a
# network thread per core it may run on (8 at most), nginx as many worker
# processes (its "auto" counts the machine's cores, not those of taskset).
cores=$(nproc)
workers=$((cores < 8 ? cores : 8))
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  keepalive_requests 1000000;
  types { application/zip zip; application/json sig; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=1024;
    location /arquivos/ { alias $work/www/; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.05
done

# kalsrv builds its archives on first request (once the files have been
# unchanged for its settling time); both then serve from a warm page cache.
sleep 2
t0=$(now)
sigs=()
for t in "${small[@]}"; do sigs+=("$t.sig"); done
read -r _ _ _ _ warm_fail < <("$load" fetch 127.0.0.1 "$kalsrv_port" 1 0 "${big[@]}" "${small[@]}" "${sigs[@]}")
printf '   kalsrv first pass (builds and caches every archive): %.1f s, %s failures\n' "$(calc "$(now) - $t0")" "$warm_fail"
"$load" fetch 127.0.0.1 "$nginx_port" 1 0 "${big[@]}" >/dev/null

echo
# Fetches from both servers ROUNDS times, taking turns (kalsrv first in odd
# rounds, nginx first in even ones), so a neighbour's load on the shared
# machine falls on both alike. Sets k* and n* to the means of the rounds
# (kd, nd: downloads or requests a second) and ratios to each round's k/n of
# MB/s (by mb) or of requests a second (by req).
both() {  # mb|req, connections, targets...
  local by=$1 conns=$2 r side port d m p50 p99 f rk rn
  shift 2
  kd=0 km=0 k50=0 k99=0 kf=0 nd=0 nm=0 n50=0 n99=0 nf=0 ratios=""
  for ((r = 1; r <= ROUNDS; r++)); do
    local order=(k n)
    ((r % 2 == 0)) && order=(n k)
    for side in "${order[@]}"; do
      port=$kalsrv_port
      [[ $side == n ]] && port=$nginx_port
      read -r d m p50 p99 f < <("$load" fetch 127.0.0.1 "$port" "$conns" "$FETCH_SECONDS" "$@")
      local v=$m
      [[ $by == req ]] && v=$d
      if [[ $side == k ]]; then
        rk=$v kd=$(calc "$kd + $d / $FETCH_SECONDS / $ROUNDS") km=$(calc "$km + $m / $ROUNDS")
        k50=$(calc "$k50 + $p50 / $ROUNDS") k99=$(calc "$k99 + $p99 / $ROUNDS") kf=$((kf + f))
      else
        rn=$v nd=$(calc "$nd + $d / $FETCH_SECONDS / $ROUNDS") nm=$(calc "$nm + $m / $ROUNDS")
        n50=$(calc "$n50 + $p50 / $ROUNDS") n99=$(calc "$n99 + $p99 / $ROUNDS") nf=$((nf + f))
      fi
    done
    ratios+=$(printf ' %.2f' "$(calc "$rk / ($rn > 0 ? $rn : 1)")")
  done
}
summary=()

echo "== 1. archive downloads, $ROUNDS rounds of $FETCH_SECONDS s each, taking turns (MB = 10^6 bytes; latency of one"
echo "      whole archive; means of the rounds)"
printf '%-6s | %8s %8s %9s %9s | %8s %8s %9s %9s | %8s %8s | %s\n' conns \
  "k dl/s" "k MB/s" "k p50 ms" "k p99 ms" "n dl/s" "n MB/s" "n p50 ms" "n p99 ms" "MB/s k/n" "p99 k/n" "MB/s k/n by round"
for conns in 1 32 200 1000; do
  both mb "$conns" "${big[@]}"
  printf '%-6s | %8.1f %8.0f %9.1f %9.1f | %8.1f %8.0f %9.1f %9.1f | %8.2f %8.2f |%s\n' "$conns" \
    "$kd" "$km" "$k50" "$k99" "$nd" "$nm" "$n50" "$n99" "$(calc "$km / ($nm > 0 ? $nm : 1)")" \
    "$(calc "$k99 / ($n99 > 0 ? $n99 : 1)")" "$ratios"
  summary+=("$(printf 'archives, %4s connections: MB/s k/n %.2f (rounds%s)' "$conns" "$(calc "$km / ($nm > 0 ? $nm : 1)")" "$ratios")")
  if ((kf + nf > 0)); then echo "   failed downloads: kalsrv $kf, nginx $nf"; fi
done
echo "   kalsrv peak memory so far (VmHWM): $(hwm)"

echo
echo "== 2. small requests (a signature, 32 connections, $ROUNDS rounds of $FETCH_SECONDS s taking turns; means of the"
echo "      rounds) with $SLOW slow sockets open beside"
sig=("${small[0]}.sig")
printf '%-12s | %9s %9s %8s | %9s %9s %8s | %9s | %s\n' "" "k p50 ms" "k p99 ms" "k req/s" "n p50 ms" "n p99 ms" "n req/s" \
  "req/s k/n" "req/s k/n by round"
for phase in alone with-slow; do
  spid=()
  if [[ $phase == with-slow ]]; then
    slow_for=$((ROUNDS * 2 * (FETCH_SECONDS + 1) + 3))
    "$load" slow 127.0.0.1 "$kalsrv_port" "$SLOW" "$slow_for" >"$work/slow-k.txt" &
    spid+=($!)
    "$load" slow 127.0.0.1 "$nginx_port" "$SLOW" "$slow_for" >"$work/slow-n.txt" &
    spid+=($!)
    sleep 2
  fi
  both req 32 "${sig[@]}"
  printf '%-12s | %9.2f %9.2f %8.0f | %9.2f %9.2f %8.0f | %9.2f |%s\n' "$phase" "$k50" "$k99" "$kd" "$n50" "$n99" "$nd" \
    "$(calc "$kd / ($nd > 0 ? $nd : 1)")" "$ratios"
  summary+=("$(printf 'small requests, %-9s: req/s k/n %.2f (rounds%s)' "$phase" "$(calc "$kd / ($nd > 0 ? $nd : 1)")" "$ratios")")
  if ((kf + nf > 0)); then echo "   failed requests: kalsrv $kf, nginx $nf"; fi
  for p in "${spid[@]}"; do wait "$p"; done
done
echo "   kalsrv: $(cat "$work/slow-k.txt")"
echo "   nginx:  $(cat "$work/slow-n.txt")"
echo "-- 64 sockets sending 1 MiB request bodies a byte a second, beside remote calls (kalsrv only)"
slowbody=$("$load" slowbody 127.0.0.1 "$kalsrv_port" 64 "$FETCH_SECONDS")
echo "   $slowbody"
summary+=("64 slow bodies: ${slowbody#*: }")

echo
echo "== 3. $REGISTERS registers, full update sequences for $LOAD_SECONDS s, $PAUSE_MS ms between calls (kalsrv only: nginx answers no remote calls)"
echo "-- alone"
"$load" registers 127.0.0.1 "$kalsrv_port" "$REGISTERS" "$LOAD_SECONDS" "$PAUSE_MS" "${small[@]}"
echo "   kalsrv peak memory (VmHWM): $(hwm)"
echo "-- with $SLOW slow sockets open"
"$load" slow 127.0.0.1 "$kalsrv_port" "$SLOW" $((LOAD_SECONDS + 2)) >"$work/slow-k.txt" &
slow_pid=$!
"$load" registers 127.0.0.1 "$kalsrv_port" "$REGISTERS" "$LOAD_SECONDS" "$PAUSE_MS" "${small[@]}"
wait "$slow_pid"
echo "   $(cat "$work/slow-k.txt")"
echo "   kalsrv peak memory (VmHWM): $(hwm); now (VmRSS) $(mem "$kalsrv_pid" VmRSS)"
echo "   kalsrv log: $(wc -l <"$work/kalsrv-requests.log") request lines, $(grep -c warning "$work/kalsrv-requests.log" || true) warnings"
grep warning "$work/kalsrv-requests.log" | cut -d' ' -f3- | sort | uniq -c | sort -rn | head -5 | sed 's/^/     /' || true
echo "   k = kalsrv, n = nginx (sendfile); both on the same $cores cores, with $workers network threads (kalsrv)" \
  "and $workers worker processes (nginx); same machine, same run"

# The fleet status records every request: its cost on the request path, with
# 32 simulated registers (each from its own loopback address) running the
# calls of an update run that finds nothing new, one request per connection.
echo
echo "== request path with the fleet status off and on (32 registers, 8 s per round, rounds alternate)"
g++ -O2 -std=c++20 -pthread -o "$work/registers" "$here/registers.cpp"
start_kalsrv() {  # name, extra options...; sets started_url and started_pid
  local name=$1
  shift
  "$kalsrv" --release "$work/release" --key "$work/key/release-key.pem" --listen 127.0.0.1:0 \
    --cache "$work/cache-$name" --log "$work/$name.log" "$@" 2>"$work/$name.err" &
  started_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/$name.err" 2>/dev/null && break
    sleep 0.05
  done
  started_url=$(sed -n 's/^kalsrv: listening on //p' "$work/$name.err" | head -1)
  [[ -n $started_url ]] || { echo "kalsrv ($name) did not start:" >&2; cat "$work/$name.err" >&2; exit 1; }
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
kalsrv_pid=""
start_kalsrv off --no-status
off_pid=$started_pid off_port=${started_url##*:}
start_kalsrv on --state "$work/status.db"
kalsrv_pid=$started_pid
on_pid=$started_pid on_port=${started_url##*:}
"$work/registers" "$off_port" 32 2 >/dev/null
"$work/registers" "$on_port" 32 2 >/dev/null
tck=$(getconf CLK_TCK)
printf '%-6s %-6s | %10s %10s %10s %10s %14s %9s\n' round status requests "req/s" "p50 us" "p99 us" "kalsrv CPU us" failures
for round in 1 2 3; do
  for mode in off on; do
    port_var=${mode}_port pid_var=${mode}_pid
    c0=$(cpu_ticks "${!pid_var}")
    read -r n s p50 p99 f < <("$work/registers" "${!port_var}" 32 8)
    c1=$(cpu_ticks "${!pid_var}")
    printf '%-6s %-6s | %10s %10.0f %10s %10s %14.1f %9s\n' "$round" "$mode" "$n" "$(calc "$n / $s")" "$p50" "$p99" \
      "$(calc "($c1 - $c0) / $tck * 1000000 / $n")" "$f"
  done
done
echo "   kalsrv CPU us: user and system time of kalsrv per request (all its threads, the status writer too)"
registers=$(curl -s "http://127.0.0.1:$on_port/status.json" | grep -c '"key":' || true)
echo "   registers on /status: $registers; status file $(du -k "$work/status.db" | cut -f1) KB" \
  "(+ WAL $(du -k "$work/status.db-wal" 2>/dev/null | cut -f1) KB);" \
  "kalsrv with status VmHWM $(mem "$kalsrv_pid" VmHWM), without $(mem "$off_pid" VmHWM)"
kill "$off_pid" 2>/dev/null && wait "$off_pid" 2>/dev/null
off_pid=""

echo
echo "== summary (k/n: kalsrv beside nginx on the same cores and worker count)"
for line in "${summary[@]}"; do echo "   $line"; done
