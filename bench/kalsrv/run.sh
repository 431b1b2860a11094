#!/usr/bin/env bash
# Download throughput of kalsrv against nginx serving the same archives as
# static files (kalsrv pack), for 1, 8 and 32 concurrent clients, plus
# kalsrv's peak memory, and the cost of the fleet status on the request
# path. Prints figures only; nothing here fails on them.
#
#   bench/kalsrv/run.sh [path/to/kalsrv]     (default: dist/kalsrv)
#
# Everything runs on 127.0.0.1 in a temporary folder that is removed at the
# end. Needs curl, nginx, awk and g++.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
kalsrv=${1:-$repo/dist/kalsrv}
[[ -x $kalsrv ]] || { echo "kalsrv not found at $kalsrv (build it, or pass its path)" >&2; exit 2; }
kalsrv=$(cd "$(dirname "$kalsrv")" && pwd)/$(basename "$kalsrv")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { echo "nginx not found" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl not found" >&2; exit 2; }

FILES=30
work=$(mktemp -d "${TMPDIR:-/tmp}/kalsrv-bench-XXXXXX")
kalsrv_pid=""
nginx_pid=""
cleanup() {
  [[ -n $kalsrv_pid ]] && kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n ${off_pid:-} ]] && kill "$off_pid" 2>/dev/null && wait "$off_pid" 2>/dev/null
off_pid=""
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on.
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

echo "== release: $FILES files of 1 to 50 MB (half random, half repetitive, like executables)"
mkdir -p "$work/release/programas" "$work/release/pacotes" "$work/release/perifericos"
names=()
total_bytes=0
for ((i = 0; i < FILES; i++)); do
  mb=$((1 + (i * 49 + 14) / 29))
  bytes=$((mb * 1000 * 1000))
  name=$(printf 'Kal%02d.exe' "$i")
  {
    head -c $((bytes / 2)) /dev/urandom
    (yes "Kalimbo register module $i: resource table, strings, code" || true) | head -c $((bytes - bytes / 2))
  } >"$work/release/programas/$name"
  names+=("$name")
  total_bytes=$((total_bytes + bytes))
done
echo "   $((total_bytes / 1000000)) MB in $FILES files"

"$kalsrv" keygen --out "$work/key" >/dev/null 2>&1
t0=$(now)
"$kalsrv" pack --release "$work/release" --key "$work/key/release-key.pem" --out "$work/www" 2>/dev/null
t1=$(now)
printf '   kalsrv pack: %.1f s\n' "$(calc "$t1 - $t0")"

# kalsrv
"$kalsrv" --release "$work/release" --key "$work/key/release-key.pem" \
  --listen 127.0.0.1:0 --cache "$work/cache" 2>"$work/kalsrv.log" &
kalsrv_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/kalsrv.log" 2>/dev/null && break
  sleep 0.05
done
kalsrv_url=$(head -1 "$work/kalsrv.log" | sed -n 's/^kalsrv: listening on //p')
[[ -n $kalsrv_url ]] || { echo "kalsrv did not start:" >&2; cat "$work/kalsrv.log" >&2; exit 1; }

# nginx, as a foreground child with its own prefix, config and pid file
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  types { application/zip zip; application/json sig; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /arquivos/ { alias $work/www/; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$nginx_url/arquivos/programas/${names[0]}.zip" && break
  sleep 0.05
done

# One pass each first: kalsrv builds its archives on first request; both
# then serve from a warm page cache.
t0=$(now)
for n in "${names[@]}"; do curl -s -o /dev/null --max-time 300 "$kalsrv_url/arquivos/programas/$n.zip"; done
t1=$(now)
printf '   kalsrv first pass (builds and caches every archive): %.1f s\n' "$(calc "$t1 - $t0")"
for n in "${names[@]}"; do curl -s -o /dev/null --max-time 300 "$nginx_url/arquivos/programas/$n.zip"; done

# Runs count downloads with the given concurrency; prints "seconds bytes failures".
run() {
  local base=$1 clients=$2 count=$3
  local list="$work/list.txt"
  : >"$list"
  for ((k = 0; k < count; k++)); do
    echo "$base/arquivos/programas/${names[$(((k * 7) % FILES))]}.zip" >>"$list"
  done
  local s e
  s=$(now)
  xargs -P "$clients" -n 1 curl -s -o /dev/null --max-time 300 -w '%{http_code} %{size_download}\n' \
    <"$list" >"$work/result.txt" || true
  e=$(now)
  local bytes fails
  bytes=$(awk '{s += $2} END {print s + 0}' "$work/result.txt")
  fails=$(awk '$1 != 200 {f++} END {print f + 0}' "$work/result.txt")
  echo "$(calc "$e - $s") $bytes $fails"
}

echo
echo "== downloads of the archives (MB = 10^6 bytes)"
printf '%-8s %-10s | %12s %12s | %12s %12s | %10s %10s\n' \
  clients downloads "kalsrv dl/s" "kalsrv MB/s" "nginx dl/s" "nginx MB/s" "dl/s ratio" "MB/s ratio"
for clients in 1 8 32; do
  count=$((clients == 1 ? 30 : clients * 4))
  read -r ks kb kf < <(run "$kalsrv_url" "$clients" "$count")
  read -r ns nb nf < <(run "$nginx_url" "$clients" "$count")
  kd=$(calc "$count / $ks"); km=$(calc "$kb / 1000000 / $ks")
  nd=$(calc "$count / $ns"); nm=$(calc "$nb / 1000000 / $ns")
  printf '%-8s %-10s | %12.1f %12.0f | %12.1f %12.0f | %10.2f %10.2f\n' \
    "$clients" "$count" "$kd" "$km" "$nd" "$nm" "$(calc "$kd / $nd")" "$(calc "$km / $nm")"
  if ((kf + nf > 0)); then echo "   failed downloads: kalsrv $kf, nginx $nf"; fi
done

echo
hwm=$(awk '/VmHWM/ {print $2, $3}' "/proc/$kalsrv_pid/status")
rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$kalsrv_pid/status")
echo "== kalsrv memory: peak (VmHWM) $hwm, now (VmRSS) $rss; largest archive $(ls -l "$work/www/programas" | awk '{print $5}' | sort -n | tail -1) bytes"
echo "   ratio = kalsrv / nginx; nginx: sendfile, $(nproc) cores, worker_processes auto"

# The fleet status records every request: its cost on the request path, with
# 32 simulated registers (each from its own loopback address) running the
# calls of an update run that finds nothing new, one request per connection.
echo
echo "== request path with the fleet status off and on (32 registers, 10 s per round)"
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
kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
kalsrv_pid=""
start_kalsrv off --no-status
off_pid=$started_pid off_port=${started_url##*:}
start_kalsrv on --state "$work/status.db"
kalsrv_pid=$started_pid
on_port=${started_url##*:}
"$work/registers" "$off_port" 32 2 >/dev/null
"$work/registers" "$on_port" 32 2 >/dev/null
printf '%-6s %-6s | %10s %10s %10s %10s %9s\n' round status requests "req/s" "p50 us" "p99 us" failures
for round in 1 2; do
  for mode in off on; do
    port_var=${mode}_port
    read -r n s p50 p99 f < <("$work/registers" "${!port_var}" 32 10)
    printf '%-6s %-6s | %10s %10.0f %10s %10s %9s\n' "$round" "$mode" "$n" "$(calc "$n / $s")" "$p50" "$p99" "$f"
  done
done
registers=$(curl -s "http://127.0.0.1:$on_port/status.json" | grep -c '"key":' || true)
echo "   registers on /status: $registers; status file $(du -k "$work/status.db" | cut -f1) KB" \
  "(+ WAL $(du -k "$work/status.db-wal" 2>/dev/null | cut -f1) KB);" \
  "kalsrv with status VmHWM $(awk '/VmHWM/ {print $2, $3}' "/proc/$kalsrv_pid/status")," \
  "without $(awk '/VmHWM/ {print $2, $3}' "/proc/$off_pid/status")"
kill "$off_pid" 2>/dev/null && wait "$off_pid" 2>/dev/null
off_pid=""
