#!/usr/bin/env bash
# Time of a full update (KalBpl.exe 1_) under Wine against kalsrv, for a
# release of 14 executables and 60 module packages of 1 to 20 MB on a
# register that holds none of them, beside the floor it can approach: curl
# fetching the same archives and signatures one after the other from the
# same kalsrv, and unzip extracting them. Each side runs 5 times, taking
# turns; each run is printed, the figures are the medians. After each full
# update the updater runs once more on the same register, where nothing is
# newer (the common case, every day on every register): start to last line,
# beside a bare Win32 program's start to exit. Also: where the updater's time goes
# (its timing trace, KALBPL_TRACE), kalsrv's time per kind of request, and
# the updater's peak memory beside a bare Win32 program of ours, and the
# largest archive read through WinHTTP and through a bare socket under the
# same Wine, beside curl (readrate.exe): what of the transfer is Wine's.
# Prints figures only; nothing here fails on them.
#
#   bench/update/run.sh            (runs itself through scripts/with-wine.sh)
#   bench/update/run.sh --large    then the same for a release holding one
#                                  300 MB module package, memory side by side
#   KALBPL_BENCH_RUNS=N            runs per side (default 5)
#   KALBPL_BENCH_OTHER=EXE         also runs that KalBpl.exe (an earlier build) in
#                                  every round, right after this one, and prints
#                                  its runs, median and memory beside: a before
#                                  and after measured back to back
#   KALBPL_BENCH_KEEP=DIR          keeps kalsrv's logs, the updater's logs and
#                                  traces in DIR
#
# Uses dist/KalBpl.exe, dist/kalsrv, build/win/tests/tools/barewindow.exe and
# (when there) build/win/tests/tools/readrate.exe
# as they are (run make first). Every connection goes to 127.0.0.1; the
# releases and the registers live in temporary folders that are removed at
# the end, with kalsrv and the Wine processes started here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [[ -z ${WINEPREFIX:-} ]]; then exec "$repo/scripts/with-wine.sh" "$0" "$@"; fi

large=0
for arg; do
  case $arg in
    --large) large=1 ;;
    *) echo "usage: $0 [--large]" >&2; exit 2 ;;
  esac
done

dist=${KALBPL_DIST_DIR:-$repo/dist}
tools=${KALBPL_TOOLS_DIR:-$repo/build/win/tests/tools}
kalsrv=$dist/kalsrv
kalbpl=$dist/KalBpl.exe
other=${KALBPL_BENCH_OTHER:-}
[[ -z $other || -f $other ]] || { echo "$other is missing" >&2; exit 2; }
bare=$tools/barewindow.exe
readrate=$tools/readrate.exe
for f in "$kalsrv" "$kalbpl" "$bare"; do
  [[ -f $f ]] || { echo "$f is missing (run make)" >&2; exit 2; }
done
for tool in curl unzip awk cmp sort; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 2; }
done

RUNS=${KALBPL_BENCH_RUNS:-5}
RUN_LIMIT=600      # seconds for the updater's whole run, exit timer included
EXIT_TIMER=5       # the updater's fixed wait between its last line and its end
BARE_TIMER=2       # barewindow.exe's message loop runs this long

work=$(mktemp -d "${TMPDIR:-/tmp}/kalbpl-update-bench-XXXXXX")
inst_root=$(mktemp -d "$WINEPREFIX/drive_c/kalbpl-update-bench-XXXXXX")
inst_base=$(basename "$inst_root")
kalsrv_pid=""
wine_pid=""
exe_pid=""
keeper_pid=""
cleanup() {
  for p in $exe_pid $wine_pid $keeper_pid; do kill "$p" 2>/dev/null || true; done
  [[ -n $wine_pid ]] && wait "$wine_pid" 2>/dev/null
  [[ -n $kalsrv_pid ]] && kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  [[ -n $keeper_pid ]] && wineserver -k 2>/dev/null
  rm -rf "$work" "$inst_root"
}
trap cleanup EXIT

# One Wine session for the whole benchmark, as a register's desktop is always
# up: a Wine server that stays and a window that keeps Wine's desktop process
# (explorer.exe) from ending. Without them a run that follows a pause of a few
# seconds (the floor's, a copy's) first waits for Wine to start its server
# and its desktop again, 0.5 to 4 s here, which is Wine's and not the
# program's; the bare program's runs, one right after the other, never did.
wineserver -k 2>/dev/null || true
wineserver -p
(exec wine notepad </dev/null >/dev/null 2>&1) &
keeper_pid=$!
# Wine's desktop of this prefix is up (another prefix may have its own).
desktop_up() {
  local p
  for p in $(pgrep -f 'explorer\.exe'); do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null && return 0
  done
  return 1
}
for _ in $(seq 200); do
  desktop_up && break
  sleep 0.1
done

# Figures with a decimal point: the shell runs in the register's locale.
now() { date +%s.%N; }
calc() { LC_ALL=C awk "BEGIN { print $1 }"; }
printf() { LC_ALL=C builtin printf "$@"; }
median() { printf '%s\n' "$@" | LC_ALL=C sort -g | LC_ALL=C awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
lowest() { printf '%s\n' "$@" | LC_ALL=C sort -g | head -n 1; }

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

# make_release DIR KIND: the release folder; sets expected[] to what the
# updater fetches ("area name" per line) and payload to its bytes.
make_release() {
  local dir=$1 kind=$2 i name
  mkdir -p "$dir/programas" "$dir/pacotes" "$dir/perifericos"
  printf '*;*;N\n' >"$dir/caixas.csv"
  expected=()
  if [[ $kind == large ]]; then
    make_file "$dir/pacotes/PKG_KALMOD00.bpl" 300000000 PKG_KALMOD00.bpl
    expected+=("pacotes PKG_KALMOD00.bpl")
  else
    local programs=(Kal.exe KalSinc.exe KalImp.exe KalTab.exe KalExp.exe KalBpl.exe KalFid.exe KalExt.exe
      KalAut.exe Dov.exe Wmr.exe KalCat.exe KalInner.exe Altera_Permissoes_Quandor.EXE)
    local families=(PKG_CMD PKG_KAL PKG_GPE PKG_IMP PKG_RES PKG_REV PKG_TAA PKG_TEF PKG_DLV)
    # Every program but Wmr.exe, which the updater's table of accepted
    # names passes over, and every package.
    for ((i = 0; i < ${#programs[@]}; i++)); do
      name=${programs[i]}
      make_file "$dir/programas/$name" $(((1 + (i * 7) % 20) * 1000000)) "$name"
      [[ $name == Wmr.exe ]] || expected+=("programas $name")
    done
    for ((i = 0; i < 60; i++)); do
      name=$(printf '%sMOD%02d.bpl' "${families[i % 9]}" "$i")
      make_file "$dir/pacotes/$name" $(((1 + (i * 13) % 20) * 1000000)) "$name"
      expected+=("pacotes $name")
    done
  fi
  payload=0
  local e area
  for e in "${expected[@]}"; do
    read -r area name <<<"$e"
    payload=$((payload + $(stat -c %s "$dir/$area/$name")))
  done
}

# start_kalsrv DIR: kalsrv on a free port of 127.0.0.1 with its archives
# built and cached before anything is timed; sets url, port and key_line.
start_kalsrv() {
  local dir=$1 e area name
  key_line=$("$kalsrv" keygen --out "$dir/key" 2>/dev/null | grep '^ChavePublica=')
  "$kalsrv" --release "$dir/release" --key "$dir/key/release-key.pem" --listen 127.0.0.1:0 \
    --cache "$dir/cache" 2>"$dir/kalsrv.log" &
  kalsrv_pid=$!
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^kalsrv: listening on \(http:[^ ]*\).*/\1/p' "$dir/kalsrv.log" | head -n 1)
    [[ -n $url ]] && break
    sleep 0.05
  done
  [[ -n $url ]] || { echo "kalsrv did not start:" >&2; cat "$dir/kalsrv.log" >&2; exit 1; }
  port=${url##*:}
  local t0
  t0=$(now)
  for e in "${expected[@]}"; do
    read -r area name <<<"$e"
    curl -sf -o /dev/null --max-time 120 "$url/arquivos/$area/$name.zip"
    curl -sf -o /dev/null --max-time 30 "$url/arquivos/$area/$name.zip.sig"
  done
  printf '   kalsrv on %s; archives built and cached in %.1f s\n' "$url" "$(calc "$(now) - $t0")"
}

# Each timed run starts on a quiet disk: what the run before wrote (hundreds
# of MB) is written out first, as it is on a register long before its next
# run, instead of being written out while this one starts.
quiet_disk() { sync; }

stop_kalsrv() {
  kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  kalsrv_pid=""
}

# watch_wine DIR EXE [ARG] [LOG] [SKIP]: runs the Windows program DIR\EXE
# under Wine and polls every 20 ms the peak memory (VmHWM) of the process
# that runs it and, with LOG, the moments of the log's first line and of its
# closing line (past the SKIP lines the log held before). Sets w_start, w_first, w_done, w_end, w_hwm (kB), w_samples,
# w_anon and w_file (kB of anonymous memory and of mapped files at the highest resident reading)
# (the readings of VmHWM) and w_rc.
done_line=$'Atualiza\xE7\xE3o conclu\xEDda'
watch_wine() {
  local dir=$1 exe=$2 arg=${3:-} log=${4:-} skip=${5:-0}
  local win="C:\\$inst_base\\$(basename "$dir")\\$exe" d a0 h
  w_hwm=0 w_rss=0 w_anon=0 w_file=0 w_samples=0 w_first="" w_done=""
  w_start=$(now)
  (cd "$dir" && exec timeout "$RUN_LIMIT" wine "$win" $arg </dev/null >/dev/null 2>&1) &
  wine_pid=$!
  while kill -0 "$wine_pid" 2>/dev/null; do
    if [[ -z $exe_pid ]]; then
      # The Wine process of the program itself: the program as its first
      # argument (timeout and the wine launcher name it later).
      for d in /proc/[0-9]*; do
        a0=""
        { IFS= read -r -d '' a0 <"$d/cmdline"; } 2>/dev/null || true
        if [[ $a0 == *"$inst_base\\$(basename "$dir")\\$exe" ]]; then
          exe_pid=${d#/proc/}
          break
        fi
      done
    fi
    if [[ -n $exe_pid ]]; then
      read -r h rss anon file < <(awk '/^VmHWM:/ {h = $2} /^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2}
        END {print h, r, a, f}' "/proc/$exe_pid/status" 2>/dev/null) || h=""  # ended meanwhile
      if [[ -n $h ]]; then
        ((h > w_hwm)) && w_hwm=$h
        ((${rss:-0} > w_rss)) && w_rss=$rss w_anon=${anon:-0} w_file=${file:-0}
        w_samples=$((w_samples + 1))
      else
        exe_pid=""  # ended, or a process that only passed on the name: look again
      fi
    fi
    if [[ -n $log && -f $log ]]; then
      [[ -z $w_first ]] && w_first=$(now)
      if [[ -z $w_done ]] && tail -n +$((skip + 1)) "$log" | LC_ALL=C grep -aq -- " - $done_line"; then
        w_done=$(now)
      fi
    fi
    sleep 0.02
  done
  w_end=$(now)
  wait "$wine_pid" && w_rc=0 || w_rc=$?
  wine_pid=""
  exe_pid=""
}

# floor_run DIR: curl (archive and signature) and unzip, one file after the
# other; sets floor_s, floor_files and floor_bytes.
floor_run() {
  local out=$1 e area name t0
  rm -rf "$out"
  mkdir -p "$out/x"
  quiet_disk
  t0=$(now)
  for e in "${expected[@]}"; do
    read -r area name <<<"$e"
    curl -sf --max-time 120 -o "$out/$name.zip" "$url/arquivos/$area/$name.zip" \
      -o "$out/$name.zip.sig" "$url/arquivos/$area/$name.zip.sig"
    unzip -qo "$out/$name.zip" -d "$out/x"
  done
  floor_s=$(calc "$(now) - $t0")
  floor_bytes=$(find "$out/x" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  floor_files=$(find "$out/x" -type f | wc -l)
  zip_bytes=$(find "$out" -maxdepth 1 -name '*.zip' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
}

# updater_run DIR RELEASE TRACE [again]: a fresh register in DIR (the
# updater and its settings, none of the programs; its own KalBpl.exe older
# than the release's) and KalBpl.exe 1_ in it with the trace on; with
# "again", KalBpl.exe 1_ once more on the register DIR as the last run left
# it, with what it staged installed. Sets run_s, end_s, wine_s, hwm_kb, ok, staged_bytes, log_lines (of this
# run) and failures.
updater_run() {
  local dir=$1 release=$2 trace=$3 again=${4:-} e area name
  local staged=$dir/Dados/Kal_Bpl log skip=0
  log=$staged/Log_Baixa$(date +%m%y).txt
  if [[ -z $again ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "${updater_exe:-$kalbpl}" "$dir/KalBpl.exe"
    touch -d "2024-01-01 08:00:00" "$dir/KalBpl.exe"
    printf '[Servidor]\r\nHost=127.0.0.1\r\nPorta=%s\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n[Seguranca]\r\n%s\r\n' \
      "$port" "$key_line" >"$dir/_dll.ini"
  else
    # The register as an installation leaves it: the staged files in the
    # system folder with the release's dates (the updater itself keeps its
    # own bytes and takes the release's date), nothing left staged.
    for e in "${expected[@]}"; do
      read -r area name <<<"$e"
      if [[ $name == KalBpl.exe ]]; then
        touch -r "$release/$area/$name" "$dir/KalBpl.exe"
      else
        cp -p "$release/$area/$name" "$dir/$name"
      fi
      rm -f "$staged/$name"
    done
    skip=$(wc -l <"$log")
  fi
  rm -f "$trace"
  quiet_disk
  export KALBPL_TRACE="Z:${trace//\//\\}"
  watch_wine "$dir" KalBpl.exe 1_ "$log" "$skip"
  unset KALBPL_TRACE
  [[ $w_rc == 124 ]] && echo "   KalBpl.exe did not end within $RUN_LIMIT s; stopped" >&2
  [[ -n $w_done ]] || { echo "   the log has no line \"Atualização concluída\"" >&2; w_done=$w_end; }
  run_s=$(calc "$w_done - $w_start")
  end_s=$(calc "$w_end - $w_start - $EXIT_TIMER")
  wine_s=$(calc "${w_first:-$w_start} - $w_start")
  hwm_kb=$w_hwm anon_kb=$w_anon file_kb=$w_file
  # Every file staged, byte for byte, and nothing else.
  ok=0
  local bad=() extra
  for e in "${expected[@]}"; do
    read -r area name <<<"$e"
    if [[ -f $staged/$name ]] && cmp -s "$release/$area/$name" "$staged/$name"; then
      ok=$((ok + 1))
    else
      bad+=("$name")
    fi
  done
  if [[ -z $again ]]; then
    ((${#bad[@]} == 0)) || echo "   missing or different: ${bad[*]}"
    extra=$(cd "$staged" && ls | grep -v '^Log_Baixa' | grep -vxF -f <(for e in "${expected[@]}"; do echo "${e#* }"; done) || true)
    [[ -z $extra ]] || echo "   not expected: $extra"
  fi
  staged_bytes=$(cd "$staged" && { ls | grep -v '^Log_Baixa' || true; } | xargs -r stat -c %s | awk '{s += $1} END {print s + 0}')
  log_lines=$(($(wc -l <"$log") - skip))
  failures=$(tail -n +$((skip + 1)) "$log" | LC_ALL=C grep -ac 'Falha\|Exception\|tentativas' || true)
  if [[ -n ${KALBPL_BENCH_KEEP:-} ]]; then
    mkdir -p "$KALBPL_BENCH_KEEP"
    cp "$log" "$KALBPL_BENCH_KEEP/$(basename "$dir")$again-$(basename "$log")"
    cp "$trace" "$KALBPL_BENCH_KEEP/" 2>/dev/null || true
  fi
}

# bench_release KIND: the whole comparison for one release. Sets
# hwm_median and hwm_max for the memory summary.
# read_rates: the largest archive of the release read under this Wine
# through the updater's own WinHTTP client and through a bare Winsock
# socket, beside curl (fastest of 3 each): the HTTP stack's share of the
# transfer. Sets rates_text; empty without build/win/tests/tools/readrate.exe.
read_rates() {
  local dir=$1 e area name size biggest=0 target="" label out curl_best="" c
  rates_text=""
  [[ -f $readrate ]] || return 0
  for e in "${expected[@]}"; do
    read -r area name <<<"$e"
    size=$(stat -c %s "$dir/floor/$name.zip" 2>/dev/null || echo 0)
    if ((size > biggest)); then biggest=$size target="$area/$name.zip" label=$name; fi
  done
  [[ -n $target ]] || return 0
  for _ in 1 2 3; do
    c=$(curl -sf -o /dev/null -w '%{time_total}' --max-time 120 "$url/arquivos/$target") || return 0
    [[ -z $curl_best ]] || (($(calc "$c < $curl_best"))) && curl_best=$c
  done
  out=$(timeout 600 wine "$readrate" "$url/arquivos/$target" 3 2>/dev/null | tr -d '\r') || true
  rates_text=$(
    printf '\n== reading one archive (%s.zip, %.0f MB) under this Wine; fastest of 3\n' "$label" "$(calc "$biggest / 1e6")"
    printf '   %-46s %8.0f MB/s\n' "curl (native)" "$(calc "$biggest / 1e6 / $curl_best")"
    LC_ALL=C awk -v mb="$biggest" '
      $1 == "winhttp" { printf "   %-46s %8.0f MB/s\n", "WinHTTP (the updater'"'"'s client, readrate.exe)", mb / 1e6 / $3 }
      $1 ~ /^winhttp-x/ { printf "   %-46s %8.0f MB/s\n", "  WinHTTP, " substr($1, 10) " at once, all together", $2 / 1e6 / $3; next }
      $1 ~ /^winhttp-/ { w = substr($1, 9); sub(/-available/, ", as much as is available", w)
                         printf "   %-46s %8.0f MB/s\n", "  WinHTTP, reads of " w, mb / 1e6 / $3 }
      $1 == "winsock" { printf "   %-46s %8.0f MB/s\n", "Winsock (a bare socket, readrate.exe)", mb / 1e6 / $3 }' <<<"$out"
  )
}

# trace_table FILE...: per stage of the timing traces the median over the
# files of its milliseconds, how often it was entered in a run, and its share.
trace_table() {
  LC_ALL=C awk -F'\t' '
    function med(s,    m, i, j, t, a) {
      m = k[s]
      for (i = 1; i <= m; i++) a[i] = v[s, i] + 0
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    { if (!($1 in k)) order[++n] = $1; k[$1]++; v[$1, k[$1]] = $3; c[$1] = $2 }
    END {
      total = med("total")
      printf "   %-16s %9s %8s %7s\n", "stage", "ms", "times", "share"
      for (i = 1; i <= n; i++) {
        s = order[i]; m = med(s)
        printf "   %-16s %9.1f %8s %6.1f%%\n", s, m, (s == "other" || s == "total") ? "" : c[s], total ? 100 * m / total : 0
      }
    }' "$@"
}

bench_release() {
  local kind=$1 rdir=$work/$1 r
  echo
  if [[ $kind == large ]]; then
    echo "== release: one module package of 300 MB"
  else
    echo "== release: 14 executables and 60 module packages of 1 to 20 MB"
  fi
  make_release "$rdir/release" "$kind"
  echo "   $(du -sm --apparent-size "$rdir/release" | cut -f1) MiB in the release;" \
    "the updater fetches ${#expected[@]} files, $((payload / 1000000)) MB"
  start_kalsrv "$rdir"

  local runs=() floors=() hwms=() anons=() files=() ends=() wines=() marks=() agains=() again_notes=()
  local oruns=() ohwms=()
  printf '   %-4s %12s %12s %8s %10s %s\n' run "updater s" "floor s" ratio "peak MiB" "files staged / log lines"
  for ((r = 1; r <= RUNS; r++)); do
    floor_run "$rdir/floor"
    local from
    from=$(wc -l <"$rdir/kalsrv.log")
    updater_run "$inst_root/$kind$r" "$rdir/release" "$rdir/trace$r.txt"
    marks+=("$((from + 1)),$(wc -l <"$rdir/kalsrv.log")")
    runs+=("$run_s") floors+=("$floor_s") hwms+=("$hwm_kb") anons+=("$anon_kb") files+=("$file_kb") ends+=("$end_s")
    wines+=("$wine_s")
    printf '   %-4d %12.2f %12.2f %8.2f %10.1f %d of %d, %d bytes / %d lines, %d about failures\n' "$r" "$run_s" \
      "$floor_s" "$(calc "$run_s / $floor_s")" "$(calc "$hwm_kb / 1024")" "$ok" "${#expected[@]}" \
      "$staged_bytes" "$log_lines" "$failures"
    local full_ok=$ok full_bytes=$staged_bytes
    # Once more on the same register: nothing is newer.
    from=$(wc -l <"$rdir/kalsrv.log")
    updater_run "$inst_root/$kind$r" "$rdir/release" "$rdir/again$r.txt" again
    agains+=("$run_s")
    again_notes+=("$r: $(printf '%.2f' "$run_s") s, $log_lines lines, $(sed -n "$((from + 1)),\$p" "$rdir/kalsrv.log" |
      LC_ALL=C grep -c ' GET [^ ]*\.zip ' || true) archives fetched, $failures about failures")
    [[ -n ${KALBPL_BENCH_KEEP:-} ]] || rm -rf "$inst_root/$kind$r"
    if [[ -n $other ]]; then
      updater_exe=$other updater_run "$inst_root/${kind}other$r" "$rdir/release" "$rdir/other$r.txt"
      oruns+=("$run_s") ohwms+=("$hwm_kb")
      printf '   %-4s %12.2f %12s %8.2f %10.1f %d of %d, %d bytes / %d lines, %d about failures (KALBPL_BENCH_OTHER)\n' \
        "$r" "$run_s" "" "$(calc "$run_s / $floor_s")" "$(calc "$hwm_kb / 1024")" "$ok" "${#expected[@]}" \
        "$staged_bytes" "$log_lines" "$failures"
      rm -rf "$inst_root/${kind}other$r"
    fi
    ok=$full_ok staged_bytes=$full_bytes
  done

  # kalsrv's own figures for the updater's requests: handler time per kind.
  # A request line: date time peer METHOD path [rpc method] status bytes NNms.
  local m
  for m in "${marks[@]}"; do sed -n "${m}p" "$rdir/kalsrv.log"; done | LC_ALL=C awk -v runs="$RUNS" '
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
        printf "   kalsrv: %3d x %-20s mean %7.1f ms, max %5d ms (from routing to the answer sent)\n", n[k] / runs, k, t[k] / n[k], mx[k]
      for (c in pn)
        printf "   kalsrv: %3d x POST on a %-10s connection: mean %5.1f ms\n", pn[c] / runs, c, pt[c] / pn[c]
    }' | sort -k4
  [[ -n ${KALBPL_BENCH_KEEP:-} ]] && cp "$rdir/kalsrv.log" "$KALBPL_BENCH_KEEP/kalsrv-$kind.log"
  read_rates "$rdir"
  stop_kalsrv

  local run_m floor_m
  run_m=$(median "${runs[@]}")
  floor_m=$(median "${floors[@]}")
  hwm_median=$(median "${hwms[@]}")
  anon_median=$(median "${anons[@]}") file_median=$(median "${files[@]}")
  hwm_max=$(printf '%s\n' "${hwms[@]}" | sort -n | tail -n 1)
  echo
  echo "== figures, median of $RUNS runs (MB = 10^6 bytes of extracted files; archives on the wire: $((zip_bytes / 1000000)) MB)"
  printf '%-34s %6s %8s %9s %8s %9s\n' "" files MB seconds "MB/s" "fastest"
  printf '%-34s %6d %8.0f %9.2f %8.1f %9.2f\n' "KalBpl.exe 1_ (start to last line)" "$ok" \
    "$(calc "$staged_bytes / 1e6")" "$run_m" "$(calc "$staged_bytes / 1e6 / $run_m")" "$(lowest "${runs[@]}")"
  printf '%-34s %6d %8.0f %9.2f %8.1f %9.2f\n' "curl + unzip (the floor)" "$floor_files" \
    "$(calc "$floor_bytes / 1e6")" "$floor_m" "$(calc "$floor_bytes / 1e6 / $floor_m")" "$(lowest "${floors[@]}")"
  printf '%-34s %6s %8s %9.2f\n' "ratio (updater / floor)" "" "" "$(calc "$run_m / $floor_m")"
  if [[ -n $other ]]; then
    local orun_m
    orun_m=$(median "${oruns[@]}")
    printf '%-34s %6s %8s %9.2f %8s %9.2f\n' "KALBPL_BENCH_OTHER, the same way" "" "" "$orun_m" "" "$(lowest "${oruns[@]}")"
    printf '%-34s %6s %8s %9.2f\n' "its ratio (other / floor)" "" "" "$(calc "$orun_m / $floor_m")"
    other_hwm=$(median "${ohwms[@]}")
  fi
  printf '%-34s %s\n' "KalBpl.exe peak memory (VmHWM)" \
    "$(calc "$hwm_median / 1024") MiB median, $(calc "$hwm_max / 1024") MiB highest"
  printf '   start to last line: wall clock from starting wine to the moment the 20 ms poll of the log\n'
  printf '   sees "Atualização concluída"; of it, %.2f s until the first line of the log (Wine starting the\n' \
    "$(median "${wines[@]}")"
  printf '   program). Cross-check: process end minus the %d s exit timer = %.2f s.\n' "$EXIT_TIMER" \
    "$(median "${ends[@]}")"

  echo
  echo "== nothing newer: KalBpl.exe 1_ once more on each register (start to last line)"
  printf '   run %s\n' "${again_notes[@]}"
  local again_m
  again_m=$(median "${agains[@]}")
  printf '   %-44s %7.2f s (fastest %.2f)\n' "KalBpl.exe 1_, nothing newer, median" "$again_m" "$(lowest "${agains[@]}")"
  printf '   %-44s %7.2f s (of it its %d s timer)\n' "bare Win32 program, start to exit, median" "$bare_s" "$BARE_TIMER"
  printf '   %-44s %+7.2f s\n' "nothing newer minus the bare program's start and exit" \
    "$(calc "$again_m - ($bare_s - $BARE_TIMER)")"

  echo
  echo "== where the updater's time goes (its timing trace; median of $RUNS runs, ms)"
  trace_table "$rdir"/trace*.txt
  echo
  echo "== the same, where nothing is newer"
  trace_table "$rdir"/again*.txt
  [[ -z $rates_text ]] || echo "$rates_text"
}

# The baseline: a bare Win32 program of ours under the same Wine.
mkdir -p "$inst_root/bare"
cp "$bare" "$inst_root/bare/barewindow.exe"
# It writes its own peak as it ends (under Wine the same VmHWM), which
# stands in when the 20 ms poll caught it too seldom or not at all.
bare_hwms=() bare_notes=() bare_secs=() bare_anons=() bare_files=()
for ((r = 1; r <= RUNS; r++)); do
  rm -f "$inst_root/bare/peak.txt"
  quiet_disk
  watch_wine "$inst_root/bare" barewindow.exe "C:\\$inst_base\\bare\\peak.txt"
  bare_secs+=("$(calc "$w_end - $w_start")")
  own=$({ tr -dc '0-9' <"$inst_root/bare/peak.txt"; } 2>/dev/null || true)
  bare_notes+=("$(calc "${w_hwm:-0} / 1024")/$(calc "${own:-0} / 1024")")
  ((${own:-0} > w_hwm)) && w_hwm=$own
  bare_hwms+=("$w_hwm") bare_anons+=("$w_anon") bare_files+=("$w_file")
done
bare_kb=$(median "${bare_hwms[@]}")
bare_s=$(median "${bare_secs[@]}")
bare_anon=$(median "${bare_anons[@]}") bare_file=$(median "${bare_files[@]}")

bench_release mixed
mixed_median=$hwm_median mixed_max=$hwm_max mixed_anon=$anon_median mixed_file=$file_median
if ((large)); then
  rm -rf "$work/mixed" "$inst_root"/mixed*
  bench_release large
  large_median=$hwm_median large_max=$hwm_max large_anon=$anon_median large_file=$file_median
fi

echo
echo "== peak memory (VmHWM, median of $RUNS runs; highest run in brackets)"
printf '   %-44s %7.1f MiB (polled / its own figure, MiB: %s)\n' "bare Win32 program of ours (barewindow.exe)" \
  "$(calc "$bare_kb / 1024")" "${bare_notes[*]}"
printf '   %-44s %7.1f MiB (%.1f), %+.1f MiB over the bare program\n' "KalBpl.exe, release of 1 to 20 MB files" \
  "$(calc "$mixed_median / 1024")" "$(calc "$mixed_max / 1024")" "$(calc "($mixed_median - $bare_kb) / 1024")"
# What a process holds resident is its own memory (heap, stacks, buffers)
# and the pages of the files it maps (its libraries, Wine's and the
# system's): read at the highest resident moment of each run.
split() { printf '%.1f MiB anonymous, %.1f MiB of mapped files' "$(calc "$1 / 1024")" "$(calc "$2 / 1024")"; }
printf '   at the highest resident moment, bare program: %s\n' "$(split "$bare_anon" "$bare_file")"
printf '   %-44s  %s\n' "                               KalBpl.exe:" "$(split "$mixed_anon" "$mixed_file")"
[[ -z $other ]] || printf '   %-44s %7.1f MiB, %+.1f MiB over the bare program\n' "KALBPL_BENCH_OTHER, the last release" \
  "$(calc "$other_hwm / 1024")" "$(calc "($other_hwm - $bare_kb) / 1024")"
if ((large)); then
  printf '   %-44s %7.1f MiB (%.1f), %+.1f MiB over the bare program\n' "KalBpl.exe, release of one 300 MB file" \
    "$(calc "$large_median / 1024")" "$(calc "$large_max / 1024")" "$(calc "($large_median - $bare_kb) / 1024")"
  printf '   %-44s  %s\n' "                   KalBpl.exe, one 300 MB file:" "$(split "$large_anon" "$large_file")"
fi
