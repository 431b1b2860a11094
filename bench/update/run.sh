#!/usr/bin/env bash
# Time of a full update (KalBpl.exe 1_) under Wine against kalsrv, for a
# release of 14 executables and 60 module packages of 1 to 20 MB on a
# register that holds none of them, beside the floor it can approach: curl
# fetching the same archives and signatures one after the other from the
# same kalsrv, and unzip extracting them. Also the updater's peak memory.
# Prints figures only; nothing here fails on them.
#
#   bench/update/run.sh        (runs itself through scripts/with-wine.sh)
#   KALBPL_BENCH_KEEP=DIR bench/update/run.sh   also keeps kalsrv's log and
#                              the updater's log in DIR
#
# Uses dist/KalBpl.exe and dist/kalsrv as they are (run make first). Every
# connection goes to 127.0.0.1; the release and the register live in
# temporary folders that are removed at the end, with kalsrv and the Wine
# processes started here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [[ -z ${WINEPREFIX:-} ]]; then exec "$repo/scripts/with-wine.sh" "$0" "$@"; fi

dist=${KALBPL_DIST_DIR:-$repo/dist}
kalsrv=$dist/kalsrv
kalbpl=$dist/KalBpl.exe
for f in "$kalsrv" "$kalbpl"; do
  [[ -f $f ]] || { echo "$f is missing (run make)" >&2; exit 2; }
done
for tool in curl unzip awk cmp; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 2; }
done

RUN_LIMIT=600      # seconds for the updater's whole run, exit timer included
EXIT_TIMER=5       # the updater's fixed wait between its last line and its end

work=$(mktemp -d "${TMPDIR:-/tmp}/kalbpl-update-bench-XXXXXX")
inst=$(mktemp -d "$WINEPREFIX/drive_c/kalbpl-update-bench-XXXXXX")
inst_base=$(basename "$inst")
inst_win="C:\\$inst_base"
kalsrv_pid=""
wine_pid=""
exe_pid=""
cleanup() {
  if [[ -n ${KALBPL_BENCH_KEEP:-} ]]; then
    mkdir -p "$KALBPL_BENCH_KEEP"
    cp "$work/kalsrv.log" "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt "$KALBPL_BENCH_KEEP"/ 2>/dev/null || true
  fi
  for p in $exe_pid $wine_pid; do kill "$p" 2>/dev/null || true; done
  [[ -n $wine_pid ]] && wait "$wine_pid" 2>/dev/null
  [[ -n $kalsrv_pid ]] && kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  rm -rf "$work" "$inst"
}
trap cleanup EXIT

# Figures with a decimal point: the shell runs in the register's locale.
now() { date +%s.%N; }
calc() { LC_ALL=C awk "BEGIN { print $1 }"; }
printf() { LC_ALL=C builtin printf "$@"; }

# One file of the release: half random, half repetitive text, as the
# code and the resources of a real binary compress.
make_file() {
  local path=$1 bytes=$2 tag=$3
  {
    head -c $((bytes / 2)) /dev/urandom
    (yes "Kalimbo $tag: resource table, strings, code section" || true) | head -c $((bytes - bytes / 2))
  } >"$path"
  touch -d "2026-01-15 10:30:00" "$path"
}

echo "== release: 14 executables and 60 module packages of 1 to 20 MB"
mkdir -p "$work/release/programas" "$work/release/pacotes" "$work/release/perifericos"
printf '*;*;N\n' >"$work/release/caixas.csv"
programs=(Kal.exe KalSinc.exe KalImp.exe KalTab.exe KalExp.exe KalBpl.exe KalFid.exe KalExt.exe
  KalAut.exe Dov.exe Wmr.exe KalCat.exe KalInner.exe Altera_Permissoes_Quandor.EXE)
families=(PKG_CMD PKG_KAL PKG_GPE PKG_IMP PKG_RES PKG_REV PKG_TAA PKG_TEF PKG_DLV)
# What the updater fetches: every program but Wmr.exe, which its table of
# accepted names passes over, and every package. "area name" per line.
expected=()
for ((i = 0; i < ${#programs[@]}; i++)); do
  name=${programs[i]}
  make_file "$work/release/programas/$name" $(((1 + (i * 7) % 20) * 1000000)) "$name"
  [[ $name == Wmr.exe ]] || expected+=("programas $name")
done
for ((i = 0; i < 60; i++)); do
  name=$(printf '%sMOD%02d.bpl' "${families[i % 9]}" "$i")
  make_file "$work/release/pacotes/$name" $(((1 + (i * 13) % 20) * 1000000)) "$name"
  expected+=("pacotes $name")
done
payload=0
for e in "${expected[@]}"; do
  read -r area name <<<"$e"
  payload=$((payload + $(stat -c %s "$work/release/$area/$name")))
done
echo "   $(du -sm --apparent-size "$work/release" | cut -f1) MiB in the release;" \
  "the updater fetches ${#expected[@]} files, $((payload / 1000000)) MB (Wmr.exe is not one of its programs)"

key_line=$("$kalsrv" keygen --out "$work/key" 2>/dev/null | grep '^ChavePublica=')
"$kalsrv" --release "$work/release" --key "$work/key/release-key.pem" --listen 127.0.0.1:0 \
  --cache "$work/cache" 2>"$work/kalsrv.log" &
kalsrv_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^kalsrv: listening on \(http:[^ ]*\).*/\1/p' "$work/kalsrv.log" | head -n 1)
  [[ -n $url ]] && break
  sleep 0.05
done
[[ -n $url ]] || { echo "kalsrv did not start:" >&2; cat "$work/kalsrv.log" >&2; exit 1; }
port=${url##*:}
echo "   kalsrv on $url"

# kalsrv builds each archive on its first request: build them all before
# anything is timed, so both sides fetch from its cache.
t0=$(now)
for e in "${expected[@]}"; do
  read -r area name <<<"$e"
  curl -sf -o /dev/null --max-time 120 "$url/arquivos/$area/$name.zip"
  curl -sf -o /dev/null --max-time 30 "$url/arquivos/$area/$name.zip.sig"
done
printf '   archives built and cached by kalsrv in %.1f s\n' "$(calc "$(now) - $t0")"
log_mark=$(wc -l <"$work/kalsrv.log")

# The register: the updater and its settings, none of the programs. Its own
# KalBpl.exe is older than the release's, so that one is newer as well.
cp "$kalbpl" "$inst/KalBpl.exe"
touch -d "2024-01-01 08:00:00" "$inst/KalBpl.exe"
printf '[Servidor]\r\nHost=127.0.0.1\r\nPorta=%s\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n[Seguranca]\r\n%s\r\n' \
  "$port" "$key_line" >"$inst/_dll.ini"
staged=$inst/Dados/Kal_Bpl

echo "== KalBpl.exe 1_ in $inst_win"
done_line=$'Atualiza\xE7\xE3o conclu\xEDda'
hwm_kb=0
t_start=$(now)
(cd "$inst" && exec timeout "$RUN_LIMIT" wine "$inst_win\\KalBpl.exe" 1_ </dev/null >/dev/null 2>&1) &
wine_pid=$!
t_first="" t_done=""
# Poll every 20 ms: the log's first line (Wine has started the program), the
# closing line, and the peak memory of the process running KalBpl.exe.
while kill -0 "$wine_pid" 2>/dev/null; do
  if [[ -z $exe_pid ]]; then
    # The Wine process of the program itself: KalBpl.exe of this register
    # as its first argument (timeout and the wine launcher name it later).
    for d in /proc/[0-9]*; do
      a0=""
      { IFS= read -r -d '' a0 <"$d/cmdline"; } 2>/dev/null || true
      if [[ $a0 == *"$inst_base\\KalBpl.exe" ]]; then
        exe_pid=${d#/proc/}
        break
      fi
    done
  fi
  if [[ -n $exe_pid ]]; then
    h=$(awk '/^VmHWM:/ {print $2}' "/proc/$exe_pid/status" 2>/dev/null || true)
    [[ -n $h ]] && ((h > hwm_kb)) && hwm_kb=$h
  fi
  log=$(ls "$staged"/Log_Baixa*.txt 2>/dev/null | head -n 1 || true)
  if [[ -n $log ]]; then
    [[ -z $t_first ]] && t_first=$(now)
    if [[ -z $t_done ]] && LC_ALL=C grep -aq -- " - $done_line" "$log"; then t_done=$(now); fi
  fi
  sleep 0.02
done
t_end=$(now)
wait "$wine_pid" && rc=0 || rc=$?
wine_pid=""
exe_pid=""
[[ $rc == 124 ]] && echo "   KalBpl.exe did not end within $RUN_LIMIT s; stopped" >&2
[[ -n $t_done ]] || { echo "   the log has no line \"Atualização concluída\"" >&2; t_done=$t_end; }

# Every file staged, byte for byte, and nothing else.
ok=0 bad=()
for e in "${expected[@]}"; do
  read -r area name <<<"$e"
  if [[ -f $staged/$name ]] && cmp -s "$work/release/$area/$name" "$staged/$name"; then
    ok=$((ok + 1))
  else
    bad+=("$name")
  fi
done
extra=$(cd "$staged" && ls | grep -v '^Log_Baixa' | grep -vxF -f <(for e in "${expected[@]}"; do echo "${e#* }"; done) || true)
staged_bytes=$(cd "$staged" && ls | grep -v '^Log_Baixa' | xargs -r stat -c %s | awk '{s += $1} END {print s + 0}')
echo "   staged in Dados\\Kal_Bpl: $ok of ${#expected[@]} files identical to the release," \
  "$staged_bytes bytes (release: $payload)"
((${#bad[@]} == 0)) || echo "   missing or different: ${bad[*]}"
[[ -z $extra ]] || echo "   not expected: $extra"
failures=$(LC_ALL=C grep -ac 'Falha\|Exception\|tentativas' "$log" || true)
echo "   log: $(wc -l <"$log") lines (each also shown in the window), $failures of them about failures (Falha, Exception, tentativas)"

# kalsrv's own figures for the updater's requests: handler time per kind.
# A request line: date time peer METHOD path [rpc method] status bytes NNms.
tail -n +"$((log_mark + 1))" "$work/kalsrv.log" | LC_ALL=C awk '
  $4 == "GET" || $4 == "POST" {
    ms = $NF; sub(/ms$/, "", ms)
    kind = ($5 ~ /\.sig$/) ? "GET signature" : ($5 ~ /\.zip$/) ? "GET archive" : ($4 == "POST") ? "POST " $6 : "GET connect"
    n[kind]++; t[kind] += ms; if (ms > mx[kind]) mx[kind] = ms
    # A request body waits for the ACK of the headers on a kept-alive
    # connection (the client sends them in two writes): first requests on
    # a connection apart from the others.
    if ($4 == "POST") { c = ($3 in seen) ? "kept-alive" : "new"; pn[c]++; pt[c] += ms }
    seen[$3] = 1
  }
  END {
    for (k in n)
      printf "   kalsrv: %3d x %-20s mean %7.1f ms, max %5d ms (from routing to the answer sent)\n", n[k], k, t[k] / n[k], mx[k]
    for (c in pn)
      printf "   kalsrv: %3d x POST on a %-10s connection: mean %5.1f ms\n", pn[c], c, pt[c] / pn[c]
  }' | sort -k4

echo "== the floor: curl (archive and signature) and unzip, one file after the other"
mkdir -p "$work/floor/out"
t0=$(now)
for e in "${expected[@]}"; do
  read -r area name <<<"$e"
  curl -sf --max-time 120 -o "$work/floor/$name.zip" "$url/arquivos/$area/$name.zip" \
    -o "$work/floor/$name.zip.sig" "$url/arquivos/$area/$name.zip.sig"
  unzip -qo "$work/floor/$name.zip" -d "$work/floor/out"
done
t1=$(now)
floor_s=$(calc "$t1 - $t0")
floor_bytes=$(find "$work/floor/out" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
floor_files=$(find "$work/floor/out" -type f | wc -l)
zip_bytes=$(find "$work/floor" -maxdepth 1 -name '*.zip' -printf '%s\n' | awk '{s += $1} END {print s + 0}')

run_s=$(calc "$t_done - $t_start")
wine_s=$(calc "${t_first:-$t_start} - $t_start")
end_s=$(calc "$t_end - $t_start - $EXIT_TIMER")
echo
echo "== figures (MB = 10^6 bytes of extracted files; archives on the wire: $((zip_bytes / 1000000)) MB)"
printf '%-34s %6s %8s %9s %8s\n' "" files MB seconds "MB/s"
printf '%-34s %6d %8.0f %9.2f %8.1f\n' "KalBpl.exe 1_ (start to last line)" "$ok" \
  "$(calc "$staged_bytes / 1e6")" "$run_s" "$(calc "$staged_bytes / 1e6 / $run_s")"
printf '%-34s %6d %8.0f %9.2f %8.1f\n' "curl + unzip" "$floor_files" \
  "$(calc "$floor_bytes / 1e6")" "$floor_s" "$(calc "$floor_bytes / 1e6 / $floor_s")"
printf '%-34s %6s %8s %9.2f\n' "ratio (updater / floor)" "" "" "$(calc "$run_s / $floor_s")"
printf '%-34s %s\n' "KalBpl.exe peak memory (VmHWM)" "$((hwm_kb / 1024)) MiB ($hwm_kb kB)"
echo
printf '   start to last line: wall clock from starting wine to the moment the 20 ms poll of the log\n'
printf '   sees "Atualização concluída"; of it, %.2f s until the first line of the log (Wine starting the\n' "$wine_s"
printf '   program). Cross-check: process end minus the %d s exit timer = %.2f s.\n' "$EXIT_TIMER" "$end_s"
