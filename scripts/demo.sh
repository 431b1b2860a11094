#!/usr/bin/env bash
# The main job, shown end to end: kalsrv serves a sample release, a register
# one version behind runs "KalBpl.exe 1_Kal.exe_": it stages what is newer,
# closes the programs, writes and starts del.bat, which installs the staged
# files and restarts the product. Then the log and the installation folder,
# the homologated package's files, and a second run that finds a new copy
# of the updater waiting, which ChangeExe.exe installs.
# Runs under scripts/with-wine.sh (make demo).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist=${KALBPL_DIST_DIR:-$root/dist}
tools=${KALBPL_TOOLS_DIR:-$root/build/win/tests/tools}
: "${WINEPREFIX:?run through scripts/with-wine.sh}"

demo=$WINEPREFIX/drive_c/kalbpl-demo
inst=$demo/install
inst_win='C:\kalbpl-demo\install'
kalsrv_pid=

stop_all() {
  [ -n "$kalsrv_pid" ] && kill "$kalsrv_pid" 2>/dev/null && wait "$kalsrv_pid" 2>/dev/null
  # The restarted sample programs wait to be closed; close them.
  wineserver -k 2>/dev/null || true
}
trap stop_all EXIT

to_utf8() { iconv -f CP1252 -t UTF-8 | tr -d '\r'; }

list_folder() {
  (cd "$1" && find . -maxdepth 1 -type f ! -name '*.txt' -printf '   %TY-%Tm-%Td %TH:%TM:%TS  %f\n' | sed 's/\.[0-9]*  /  /' | sort -k3)
}

echo "== sample release and a register one version behind it"
"$root/scripts/sample-release.sh" "$demo" "$dist/kalsrv" "$dist/KalBpl.exe" "$tools/dummyprogram.exe" 0
echo "   release:"; list_folder "$demo/release/programas"; list_folder "$demo/release/pacotes"
echo "   register $inst_win:"; list_folder "$inst"

echo "== kalsrv"
"$dist/kalsrv" --release "$demo/release" --key "$demo/keys/release-key.pem" --listen 127.0.0.1:0 \
  2>"$demo/kalsrv.log" &
kalsrv_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^kalsrv: listening on \(http:[^ ]*\).*/\1/p' "$demo/kalsrv.log" 2>/dev/null | head -n 1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "kalsrv did not start" >&2; cat "$demo/kalsrv.log" >&2; exit 1; }
echo "   listening on $url, release C:\\kalbpl-demo\\release"
port=${url##*:}
sed -i "s/^Porta=.*\r$/Porta=$port\r/" "$inst/_dll.ini"

echo "== KalBpl.exe 1_Kal.exe_ (a full run that installs and restarts Kal.exe)"
start=$SECONDS
if ! (cd "$inst" && timeout 180 wine "$inst_win\\KalBpl.exe" 1_Kal.exe_); then
  echo "KalBpl.exe did not end by itself" >&2
  exit 1
fi
echo "   ended after $((SECONDS - start)) s"

echo "== del.bat installs the staged files and restarts the product"
for _ in $(seq 120); do
  [ -f "$inst/Dados/Kal_Bpl/del.bat" ] || break
  sleep 0.5
done
[ -f "$inst/Dados/Kal_Bpl/del.bat" ] && echo "   del.bat is still there after 60 s" >&2
sleep 1

for log in "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt; do
  echo "== $inst_win\\Dados\\Kal_Bpl\\$(basename "$log")"
  to_utf8 < "$log"
done
echo "== register after the update:"; list_folder "$inst"
echo "== still staged in Dados\\Kal_Bpl:"; list_folder "$inst/Dados/Kal_Bpl"
echo "== kalsrv's log (one line per request):"
sed 's/^/   /' "$demo/kalsrv.log"
echo "== programs started by del.bat:"
if [ -f "$inst/started.txt" ]; then sed 's/^/   /' "$inst/started.txt" | tr -d '\r'; else echo "   none"; fi
echo "== the homologated package PKG_KALXXXXX.bpl, distributed on every full run:"
list_folder "$inst/Dados/Arquivos"
echo "   KalHomol.exe in the installation folder: $([ -f "$inst/KalHomol.exe" ] && echo yes || echo no)"

echo "== a new copy of the updater waits in the working folder: KalBpl.exe 1_ hands it to ChangeExe.exe"
waiting=$inst/Dados/Trabalho/KalBpl.exe
mkdir -p "$(dirname "$waiting")"
{ cat "$dist/KalBpl.exe"; printf 'demo: a newer build of the updater'; } > "$waiting"
lines=$(cat "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt | wc -l)
(cd "$inst" && timeout 180 wine "$inst_win\\KalBpl.exe" 1_) || { echo "KalBpl.exe did not end" >&2; exit 1; }
for _ in $(seq 120); do
  cmp -s "$inst/KalBpl.exe" "$waiting" && break
  sleep 0.5
done
# ChangeExe writes its lines once the updater has ended; give them a moment.
for _ in $(seq 20); do
  grep -aq 'ChangeExe - .*substitu\|ChangeExe - .*nada foi' "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt && break
  sleep 0.5
done
echo "   marker atu_arquivs: $(tr -d '\r\n' < "$inst/Dados/Trabalho/atu_arquivs" 2>/dev/null || echo none)"
if cmp -s "$inst/KalBpl.exe" "$waiting"; then
  echo "   KalBpl.exe is now the waiting copy ($(stat -c %s "$inst/KalBpl.exe") bytes)"
else
  echo "   KalBpl.exe was not replaced" >&2
fi
echo "   the run and the companion in the log:"
cat "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt | tail -n +$((lines + 1)) | to_utf8 |
  grep -E 'ChangeExe|conclu|Iniciando' | sed 's/^/   /'
echo "== the next run clears the marker and the waiting copy"
(cd "$inst" && timeout 180 wine "$inst_win\\KalBpl.exe" 1_) || { echo "KalBpl.exe did not end" >&2; exit 1; }
echo "   marker: $([ -e "$inst/Dados/Trabalho/atu_arquivs" ] && echo still there || echo gone)," \
  "waiting copy: $([ -e "$waiting" ] && echo still there || echo gone)"

echo "== fleet status: what store IT sees of this register"
curl -s "$url/status.json" | sed -n 's/^ *"\(key\|state\)": "\(.*\)",$/   register \1: \2/p'
echo "   page: $url/status   (also $url/status.json and $url/metrics)"
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "   kalsrv serves it until you press Enter. " _ || true
fi
