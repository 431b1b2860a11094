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
# One real register beside them: dist/KalBpl.exe under Wine, in its own
# folder of the Wine prefix, its _dll.ini pointing at one canary store
# (REAL_STORE, S001). It runs "KalBpl.exe 1_" once the canary is on B, once
# it is on C, once it is back after the rollback; each time the script
# prints what it staged (files, sizes, stamps, which release's bytes), its
# log lines of that run, and then moves the staged files into its folder with
# their stamps, as the installation does, so the next run compares against
# them. C's Kal.exe carries a valid signature (the fault is the simulated
# registers'), so the real register takes it. REAL_REGISTER=0 leaves it out.
#
# Printed: seconds for each ring to converge, bytes the origin served beside
# bytes the registers fetched, and per store (each store follows its own
# path of the origin, /s/CODE/, so the access log tells them apart),
# Prometheus' answers behind each decision, the peak memory of each store
# kalsrv, the real register's runs. Runs on cores 10-14 (taskset). Needs, on
# a fresh clone: make dist (dist/kalsrv, dist/KalBpl.exe and
# build/win/tests/tools/regionalcheck.exe, which scripts/with-wine.sh checks
# the Wine prefix with), nginx, prometheus, curl, iconv, g++ with OpenSSL
# (libssl-dev), Wine and Xvfb (scripts/ensure-deps.sh installs them). It
# runs itself through scripts/with-wine.sh when WINEPREFIX is not set.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
REAL_REGISTER=${REAL_REGISTER:-1}
if [[ $REAL_REGISTER == 1 && -z ${WINEPREFIX:-} ]]; then exec "$root/scripts/with-wine.sh" "$0" "$@"; fi
kalsrv=$(realpath "${1:-$root/dist/kalsrv}")
[[ -x $kalsrv ]] || { echo "no kalsrv at $kalsrv: run make first" >&2; exit 2; }
kalbpl=${KALBPL_DIST_DIR:-$root/dist}/KalBpl.exe
if [[ $REAL_REGISTER == 1 ]]; then
  [[ -f $kalbpl ]] || { echo "no KalBpl.exe at $kalbpl: run make dist first" >&2; exit 2; }
  command -v iconv >/dev/null || { echo "iconv not found" >&2; exit 2; }
fi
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
real_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  [[ -n $real_dir ]] && rm -rf "$real_dir"
  return 0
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
calc() { LC_ALL=C awk "BEGIN { print $1 }"; }
# Figures with a decimal point: under Wine's wrapper the shell runs in the register's locale.
printf() { LC_ALL=C builtin printf "$@"; }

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
  # The release's Kal.exe, to tell which release the real register took.
  cp "$src/programas/Kal.exe" "$work/Kal.exe.$1"
}
rollout() { "$kalsrv" rollout "$@" --www "$www" --key "$key" 2>&1; }
released=(A)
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
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
    # /s/CODE/... is the store CODE's way to the same files.
    location /s/ { rewrite ^/s/[^/]+/(.*)\$ /\$1 break; }
  }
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
  "${pin[@]}" "$kalsrv" --follow "${origin}s/$code/" --store "$code" --pubkey "$office/pub.txt" --cache "$d/cache" \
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

# The real register: its folder in the Wine prefix, its settings naming its store.
REAL_STORE=${REAL_STORE:-S001}
real_log=""
real_lines=0
if [[ $REAL_REGISTER == 1 ]]; then
  real_dir=$(mktemp -d "$WINEPREFIX/drive_c/kalbpl-chain-bench-XXXXXX")
  real_win="C:\\$(basename "$real_dir")\\KalBpl.exe"
  real_port=""
  for ((i = 0; i < STORES; i++)); do [[ ${codes[$i]} == "$REAL_STORE" ]] && real_port=${ports[$i]}; done
  [[ -n $real_port ]] || { echo "no store $REAL_STORE" >&2; exit 2; }
  cp "$kalbpl" "$real_dir/KalBpl.exe"
  touch -d '2024-01-01 08:00:00' "$real_dir/KalBpl.exe"
  printf '[Servidor]\r\nHost=127.0.0.1\r\nPorta=%s\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n[Seguranca]\r\n%s\r\n' \
    "$real_port" "$(grep -m1 '^ChavePublica=' "$office/pub.txt")" >"$real_dir/_dll.ini"
  real_log=$real_dir/Dados/Kal_Bpl/Log_Baixa$(date +%m%y).txt
  echo "== one real KalBpl.exe under Wine at store $REAL_STORE (127.0.0.1:$real_port): $real_win"
fi
# Which release's bytes a Kal.exe holds.
kal_release() {
  local f
  for f in "$work"/Kal.exe.*; do cmp -s "$1" "$f" && { echo "${f##*/Kal.exe.}"; return; }; done
  echo "none of the releases"
}
# KalBpl.exe 1_ under Wine on the real register; sets run_rc, run_s and prints
# its log lines of this run, in short: the release its lists named, the files
# it fetched, each line of an error, its closing line.
real_run() {
  local t0
  t0=$(now)
  (cd "$real_dir" && exec timeout 300 wine "$real_win" 1_ </dev/null >/dev/null 2>&1) && run_rc=0 || run_rc=$?
  run_s=$(calc "$(now) - $t0")
  printf '     ended with %s after %.1f s (5 s of them its exit timer); its log:\n' "$run_rc" "$run_s"
  if [[ ! -f $real_log ]]; then
    echo "       (no log)"
    return
  fi
  tail -n +$((real_lines + 1)) "$real_log" | iconv -f CP1252 -t UTF-8 | tr -d '\r' | LC_ALL=C awk '
    function base(p) { sub(/.*\\/, "", p); return p }
    { t = $0; sub(/^[0-9\/]+ [0-9:]+ - /, "", t); last = t; n++ }
    t ~ /---- Nome : / { name = t; sub(/.*Nome : /, "", name) }
    t ~ /Arquivo ser.+ baixado/ { got = got " " base(name); fetched++ }
    t ~ /Situacao: Ser.+ realizado o download/ { got = got " " base(name); fetched++ }
    t ~ /^Realizando o download do arquivo: / { f = t; sub(/.*arquivo: /, "", f); got = got " " base(f); fetched++ }
    t ~ /Download realizado com sucesso/ { ok++ }
    t ~ /\/arquivos\/[^\/]+\/[a-z]+\/$/ { u = t; sub(/.*\/arquivos\//, "", u); sub(/\/.*/, "", u); rel[u] = 1 }
    t ~ /[Ee]rro|[Ff]alha|Exception|[Aa]ssinatura|[Ii]nv..?.?lid/ { print "       | " t }
    END {
      for (r in rel) rels = rels " " r
      printf "       | %d log lines; lists of release:%s; %d files to fetch:%s\n", n, rels == "" ? " (not named)" : rels, fetched, got == "" ? " none" : got
      printf "       | %d \"Download realizado com sucesso\"; last line: %s\n", ok, last
    }'
  real_lines=$(wc -l <"$real_log")
}
# One step of the real register: a run, what it staged (files, sizes,
# stamps, which release's Kal.exe), the staged files moved into its folder
# with their stamps as the installation does, and a second run that must
# find nothing newer (the store then counts it up to date, not updating).
real_register() {
  [[ $REAL_REGISTER == 1 ]] || return 0
  local what=$1 staged=$real_dir/Dados/Kal_Bpl f
  echo "   real register at $REAL_STORE, KalBpl.exe 1_ ($what):"
  real_run
  find "$staged" -maxdepth 1 -type f ! -name 'Log_Baixa*' -printf '%T+ %s %f\n' 2>/dev/null |
    sort -k3 | awk '{ k = substr($1, 1, 19); sub(/\+/, " ", k); c[k]++; b[k] += $2; if (c[k] <= 6) l[k] = l[k] " " $3 }
      END { if (NR == 0) print "     staged nothing"
            for (k in c) printf "     staged, stamped %s: %d files, %d bytes:%s%s\n", k, c[k], b[k], l[k], (c[k] > 6) ? " ..." : "" }'
  [[ -f $staged/Kal.exe ]] && echo "     staged Kal.exe holds release $(kal_release "$staged/Kal.exe")'s bytes"
  # The installation's part: the staged files into the folder, stamps kept.
  find "$staged" -maxdepth 1 -type f ! -name 'Log_Baixa*' -exec mv -f -t "$real_dir" {} + 2>/dev/null || true
  [[ -f $real_dir/Kal.exe ]] &&
    echo "     installed; its folder's Kal.exe: release $(kal_release "$real_dir/Kal.exe")'s bytes, stamped $(date -r "$real_dir/Kal.exe" '+%Y-%m-%d %H:%M:%S')"
  echo "   the same register once more, nothing newer expected:"
  real_run
  f=$(find "$staged" -maxdepth 1 -type f ! -name 'Log_Baixa*' | wc -l)
  echo "     staged $f files"
  find "$staged" -maxdepth 1 -type f ! -name 'Log_Baixa*' -exec mv -f -t "$real_dir" {} + 2>/dev/null || true
  return 0
}

echo "== release A everywhere"
for ring in canary wave rest; do converge "$ring" A; done

echo "== release B to the canary, then promoted ring by ring"
sed -i 's/^/x/' "$src/programas/Kal.exe"
head -c 60000 /dev/urandom >"$src/pacotes/PKG_KAL00000.bpl"
touch -d '2026-12-18 10:00:00' "$src/programas/Kal.exe" "$src/pacotes/PKG_KAL00000.bpl"
pack B
released+=(B)
rollout start --release B | tail -1
converge canary B
real_register "the canary on B"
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
released+=(C)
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
real_register "the canary on C"
promote
echo "   kalsrv rollout halt:"
rollout halt | sed 's/^/     /' || true
echo "   kalsrv rollout rollback:"
rollout rollback | tee "$work/rollback.out" | sed 's/^/     /' || true
back=$(sed -n 's/.*republished as \([^ ]*\) .*/\1/p' "$work/rollback.out" | head -1)
released+=("${back:-B-rollback1}")
converge canary "${back:-B-rollback1}"
real_register "the canary back on ${back:-B-rollback1}"

echo "== figures"
kill -TERM "$reg_pid"
wait "$reg_pid" 2>/dev/null || true
origin_bytes=$(awk '$1 ~ /^\/s\/[^/]+\/releases\// {s += $3} END {print s + 0}' "$work/nginx/logs/access.log")
fetched=$(awk '$1 == "total" {print $3}' "$work/registers.out")
runs=$(awk '$1 == "total" {print $2}' "$work/registers.out")
refused=$(awk '$1 == "total" {print $4}' "$work/registers.out")
printf '   origin served %s bytes of releases; the registers fetched %s bytes from their stores (%.1f x)\n' \
  "$origin_bytes" "$fetched" "$(calc "$fetched / ($origin_bytes + 1)")"
echo "   register runs: $runs; archives refused by registers: $refused"
# Per store: the bytes of releases and of channel polls the origin served it,
# beside the size of the releases its ring was pointed at.
for id in "${released[@]}"; do
  printf '   release %-12s on the origin: %9d bytes\n' "$id" \
    "$(find "$www/releases/$id" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
done
echo "   origin bytes per store (releases / channel polls), by ring:"
awk -v rings="$work/rings.txt" '
  BEGIN { while ((getline l < rings) > 0) { n = split(l, f, " "); for (i = 2; i <= n; i++) ring[f[i]] = f[1] } }
  { split($1, p, "/"); code = p[3]; if (code == "") next
    if ($1 ~ /\/releases\//) rel[code] += $3; else if ($1 ~ /channel\.json/) chan[code] += $3; seen[code] = 1 }
  END { for (c in seen) { r = (c in ring) ? ring[c] : "rest"; print r, c, rel[c] + 0, chan[c] + 0 } }' \
  "$work/nginx/logs/access.log" | sort -k1,1 -k3,3n | awk '
  { k = $1; cnt[k]++; v[k, cnt[k]] = $3; ch[k] += $4; if (!(k in first)) { order[++o] = k; first[k] = 1 } }
  END { for (i = 1; i <= o; i++) { k = order[i]; n = cnt[k]
    printf "     %-6s %3d stores: releases min %d, median %d, max %d bytes; channel polls %d bytes a store on average\n",
      k, n, v[k, 1], v[k, int((n + 1) / 2)], v[k, n], ch[k] / n } }'
printf '   store kalsrv peak memory (VmHWM, kB): '
for p in "${store_pids[@]}"; do awk '/VmHWM/ {print $2}' "/proc/$p/status"; done |
  sort -n | awk '{a[NR] = $1} END {printf "min %d, median %d, max %d\n", a[1], a[int((NR + 1) / 2)], a[NR]}'
