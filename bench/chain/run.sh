#!/usr/bin/env bash
# A chain on one machine: the head office packs releases and moves them ring
# by ring, nginx is the origin, Prometheus gathers the stores, STORES store
# kalsrvs follow the origin, REGISTERS simulated registers per store update
# from their store. Prints figures only; nothing here fails on them.
#
#   bench/chain/run.sh [path/to/kalsrv]        (default: dist/kalsrv)
#
# Scenario: release B to the canary ring; the canary converges; promote
# (asked of Prometheus) ring by ring until every store converges. Then
# release C, whose Kal.exe the registers refuse (FAULT_MARK: the simulated
# registers fail its check, as registers do an archive whose signature does
# not verify; a store itself never serves such an archive), to the canary:
# the canary fails, promote is refused with the reason, halt, rollback, and
# the canary converges back.
#
# Printed: seconds for each ring to converge, bytes the origin served beside
# bytes the registers fetched, Prometheus' answers behind each decision, the
# peak memory of each store kalsrv. Runs on cores 10-14 (taskset). Needs
# nginx, prometheus, curl, g++ with OpenSSL (libssl-dev).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kalsrv=$(realpath "${1:-$root/dist/kalsrv}")
[[ -x $kalsrv ]] || { echo "no kalsrv at $kalsrv: run make first" >&2; exit 2; }
for tool in nginx prometheus curl g++; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool not found" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

STORES=${STORES:-50}
REGISTERS=${REGISTERS:-20}
PAUSE=${PAUSE:-30}           # seconds between a register's runs (the fleet status counts 120 runs an hour)
HEALTHY_MIN=${HEALTHY_MIN:-1} # minutes a ring must stay healthy before promote
pin=(taskset -c 10-14)

work=$(mktemp -d /tmp/kalsrv-chain-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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

echo "== building the simulated registers"
g++ -O2 -std=c++20 -pthread -Wno-deprecated-declarations -o "$work/registers" "$here/registers.cpp" -lcrypto

echo "== head office: key, releases A, B (Kal.exe and one package changed), C (a faulty Kal.exe)"
office=$work/office
"$kalsrv" keygen --out "$office/keys" >"$office.keyline" 2>/dev/null
key=$office/keys/release-key.pem
pub_b64=$(sed -n 's/^ChavePublica=//p' "$office.keyline")
cp "$office.keyline" "$office/pub.txt"
www=$work/www
src=$work/src
mkdir -p "$src/programas" "$src/pacotes" "$src/perifericos"
for p in Kal.exe KalSinc.exe KalImp.exe KalTab.exe KalExp.exe KalFid.exe _rtl.bpl _vcl.bpl _db.bpl _dll.bpl; do
  head -c 300000 /dev/urandom >"$src/programas/$p"
done
for ((i = 0; i < 20; i++)); do head -c 60000 /dev/urandom >"$src/pacotes/$(printf 'PKG_KAL%05d.bpl' "$i")"; done
touch -d '2026-12-01 10:00:00' "$src"/programas/* "$src"/pacotes/*
{
  echo "canary S001 S002"
  echo "wave $(for ((i = 3; i <= 10; i++)); do printf 'S%03d ' "$i"; done)"
  echo "rest *"
} >"$work/rings.txt"
pack() {
  "$kalsrv" pack --release "$src" --key "$key" --out "$www" --id "$1" 2>&1 | tail -1
}
rollout() { "$kalsrv" rollout "$@" --www "$www" --key "$key" 2>&1; }
pack A
rollout start --release A --rings "$work/rings.txt" | tail -1

echo "== origin: nginx"
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/logs/access.log bytes;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $www; }
}
CONF
"${pin[@]}" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
origin=http://127.0.0.1:$nginx_port/

echo "== $STORES store kalsrvs following $origin"
declare -a codes ports store_pids
for ((i = 1; i <= STORES; i++)); do
  code=$(printf 'S%03d' "$i")
  d=$work/stores/$code
  mkdir -p "$d"
  echo '*;*;N' >"$d/caixas.csv"
  "${pin[@]}" "$kalsrv" --follow "$origin" --store "$code" --pubkey "$office/pub.txt" --cache "$d/cache" \
    --caixas "$d/caixas.csv" --poll 2 --listen 127.0.0.1:0 --log "$d/log" 2>"$d/stderr" &
  pids+=($!)
  store_pids+=($!)
  codes+=("$code")
done
for ((i = 0; i < STORES; i++)); do
  d=$work/stores/${codes[$i]}
  for _ in $(seq 200); do grep -q 'listening on' "$d/stderr" 2>/dev/null && break; sleep 0.05; done
  ports+=("$(head -1 "$d/stderr" | sed -n 's/^kalsrv: listening on http:\/\/127.0.0.1://p')")
done

echo "== Prometheus over the stores"
prom_port=$(free_port)
mkdir -p "$work/prom"
cp "$root/deploy/prometheus/chain-rules.yml" "$work/prom/"
{
  echo "global: { scrape_interval: 2s, evaluation_interval: 2s }"
  echo "rule_files: [chain-rules.yml]"
  echo "scrape_configs:"
  echo "  - job_name: kalsrv-stores"
  echo "    static_configs:"
  echo "      - targets:"
  for p in "${ports[@]}"; do echo "          - 127.0.0.1:$p"; done
} >"$work/prom/prometheus.yml"
"${pin[@]}" prometheus --config.file="$work/prom/prometheus.yml" --storage.tsdb.path="$work/prom/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prom/log" 2>&1 &
pids+=($!)
prom=http://127.0.0.1:$prom_port
query() { curl -s --get "$prom/api/v1/query" --data-urlencode "query=$1" || true; }
for _ in $(seq 100); do curl -sf "$prom/-/ready" >/dev/null 2>&1 && break; sleep 0.2; done
value() { query "$1" | sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p' | head -1; }

echo "== $((STORES * REGISTERS)) simulated registers, a run every $PAUSE s"
targets=()
for ((i = 0; i < STORES; i++)); do targets+=("${codes[$i]}:${ports[$i]}"); done
FAULT_MARK=FAULTY-BUILD "${pin[@]}" "$work/registers" "$pub_b64" "$REGISTERS" "$PAUSE" "${targets[@]}" \
  >"$work/registers.out" &
reg_pid=$!
pids+=($reg_pid)

# Seconds until the ring's registers are up to date on the release (95 %).
converge() {
  local ring=$1 release=$2 t0 v
  t0=$(now)
  for _ in $(seq 600); do
    v=$(value "kalsrv:ring_up_to_date:ratio{ring=\"$ring\",release=\"$release\"}")
    if [[ -n $v ]] && awk "BEGIN { exit !($v >= 0.95) }"; then
      printf '   ring %-6s on %-12s converged in %5.1f s (up to date: %s)\n' "$ring" "$release" \
        "$(calc "$(now) - $t0")" "$v"
      return
    fi
    sleep 1
  done
  printf '   ring %-6s on %-12s did not converge in 10 min (up to date: %s)\n' "$ring" "$release" "${v:-none}"
}
promote() {
  echo "   kalsrv rollout promote (Prometheus' answer):"
  rollout promote --prometheus "$prom" --healthy-for "$HEALTHY_MIN" | sed 's/^/     /' || true
}

echo "== release A everywhere"
for ring in canary wave rest; do converge "$ring" A; done

echo "== release B to the canary, then promoted ring by ring"
sed -i 's/^/x/' "$src/programas/Kal.exe"
head -c 60000 /dev/urandom >"$src/pacotes/PKG_KAL00000.bpl"
touch -d '2026-12-18 10:00:00' "$src/programas/Kal.exe" "$src/pacotes/PKG_KAL00000.bpl"
pack B
rollout start --release B | tail -1
converge canary B
sleep $((HEALTHY_MIN * 60 + 5))
promote
converge wave B
sleep $((HEALTHY_MIN * 60 + 5))
promote
converge rest B

echo "== release C with a Kal.exe the registers refuse, to the canary"
{ printf 'FAULTY-BUILD'; head -c 300000 /dev/urandom; } >"$src/programas/Kal.exe"
touch -d '2026-12-19 10:00:00' "$src/programas/Kal.exe"
pack C
rollout start --release C | tail -1
t0=$(now)
# The canary's registers fetch C's Kal.exe, refuse it and try again on their next run: stuck (or
# failing, once a run stops half way and goes quiet).
canary_regs=$((2 * REGISTERS))
for _ in $(seq 240); do
  bad=$(value 'sum(kalsrv:ring_registers:sum{ring="canary",state=~"stuck|failing"})')
  [[ -n $bad ]] && awk "BEGIN { exit !($bad * 2 >= $canary_regs) }" && break
  sleep 1
done
printf '   canary on C after %.0f s, registers by state: %s\n' "$(calc "$(now) - $t0")" \
  "$(query 'sum by (release, state) (kalsrv:ring_registers:sum{ring="canary"}) > 0' |
    grep -o '"release":"[^"]*","state":"[a-z_]*"},"value":\[[^]]*\]' |
    sed 's/"release":"\([^"]*\)","state":"\([a-z_]*\)"},"value":\[[^,]*,"\([0-9.]*\)"\]/\1:\2=\3/' | tr '\n' ' ')"
promote
echo "   kalsrv rollout halt:"
rollout halt | sed 's/^/     /' || true
echo "   kalsrv rollout rollback:"
rollout rollback | tee "$work/rollback.out" | sed 's/^/     /' || true
back=$(sed -n 's/.*republished as \([^ ]*\) .*/\1/p' "$work/rollback.out" | head -1)
converge canary "${back:-B-rollback1}"

echo "== figures"
kill -TERM "$reg_pid"
wait "$reg_pid" 2>/dev/null || true
origin_bytes=$(awk '$1 ~ /^\/releases\// {s += $3} END {print s + 0}' "$work/nginx/logs/access.log")
fetched=$(awk '$1 == "total" {print $3}' "$work/registers.out")
runs=$(awk '$1 == "total" {print $2}' "$work/registers.out")
refused=$(awk '$1 == "total" {print $4}' "$work/registers.out")
printf '   origin served %s bytes of releases; the registers fetched %s bytes from their stores (%.1f x)\n' \
  "$origin_bytes" "$fetched" "$(calc "$fetched / ($origin_bytes + 1)")"
echo "   register runs: $runs; archives refused by registers: $refused"
printf '   store kalsrv peak memory (VmHWM, kB): '
for p in "${store_pids[@]}"; do awk '/VmHWM/ {print $2}' "/proc/$p/status"; done |
  sort -n | awk '{a[NR] = $1} END {printf "min %d, median %d, max %d\n", a[1], a[int((NR + 1) / 2)], a[NR]}'
