#!/usr/bin/env bash
# The main job, shown end to end: kalsrv serves a sample release, a register
# one version behind runs "KalBpl.exe 1_Kal.exe_": it stages what is newer,
# installs and registers the newer peripheral libraries (the register takes
# peripheral updates), closes the programs, writes and starts del.bat, which
# installs the staged files and restarts the product. Then the log and the
# installation folder, the homologated package's files; then the newer
# updater the first run fetched, handed over and proven by ChangeExe.exe
# with the release key, and an unsigned copy dropped in the working folder,
# refused.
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
"$root/scripts/sample-release.sh" "$demo" "$dist/kalsrv" "$dist/KalBpl.exe" "$tools/dummyprogram.exe" 0 \
  "$tools/Register.dll"
echo "   release:"; list_folder "$demo/release/programas"; list_folder "$demo/release/pacotes"
list_folder "$demo/release/perifericos"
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
echo "== Register.dll registered (the sample COM server's mark: U unregistered, R registered):"
wine reg query 'HKCU\Software\KalBplTests\ComServer\install' 2>/dev/null | tr -d '\r' | sed -n 's/^ *\(History\|Registered\) .* /   \1 /p' \
  || echo "   none"
echo "== kalsrv's log (one line per request):"
sed 's/^/   /' "$demo/kalsrv.log"
echo "== programs started by del.bat:"
if [ -f "$inst/started.txt" ]; then sed 's/^/   /' "$inst/started.txt" | tr -d '\r'; else echo "   none"; fi
echo "== the homologated package PKG_KALXXXXX.bpl, distributed on every full run:"
list_folder "$inst/Dados/Arquivos"
echo "   KalHomol.exe in the installation folder: $([ -f "$inst/KalHomol.exe" ] && echo yes || echo no)"

echo "== the first run fetched the release's newer KalBpl.exe: it waits in the working folder with its proof"
trabalho=$inst/Dados/Trabalho
for f in KalBpl.exe KalBpl.exe.zip KalBpl.exe.zip.sig; do
  echo "   Dados\\Trabalho\\$f: $([ -f "$trabalho/$f" ] && echo "$(stat -c %s "$trabalho/$f") bytes" || echo missing)"
done
release_copy=$demo/release/programas/KalBpl.exe

# The run, then the companion's lines once the updater has ended.
run_and_show() {
  local lines
  lines=$(cat "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt | wc -l)
  (cd "$inst" && timeout 180 wine "$inst_win\\KalBpl.exe" 1_) || { echo "KalBpl.exe did not end" >&2; exit 1; }
  for _ in $(seq 60); do
    cat "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt | tail -n +$((lines + 1)) |
      grep -aq 'ChangeExe - .*substitu\|ChangeExe - .*nada foi' && break
    sleep 0.5
  done
  echo "   marker atu_arquivs: $(tr -d '\r\n' < "$trabalho/atu_arquivs" 2>/dev/null || echo none)"
  echo "   the run and the companion in the log:"
  cat "$inst"/Dados/Kal_Bpl/Log_Baixa*.txt | tail -n +$((lines + 1)) | to_utf8 |
    grep -E 'ChangeExe|conclu|Iniciando' | sed 's/^/   /'
}

echo "== KalBpl.exe 1_ hands the copy to ChangeExe.exe, which proves it with the release key before it installs it"
run_and_show
if cmp -s "$inst/KalBpl.exe" "$release_copy"; then
  echo "   KalBpl.exe is now the release's build ($(stat -c %s "$inst/KalBpl.exe") bytes, dated $(date -r "$inst/KalBpl.exe" '+%F %T'))"
else
  echo "   KalBpl.exe was not replaced" >&2
fi
echo "== the next run clears the marker and the waiting copy"
(cd "$inst" && timeout 180 wine "$inst_win\\KalBpl.exe" 1_) || { echo "KalBpl.exe did not end" >&2; exit 1; }
echo "   marker: $([ -e "$trabalho/atu_arquivs" ] && echo still there || echo gone)," \
  "waiting copy: $([ -e "$trabalho/KalBpl.exe" ] && echo still there || echo gone)"

echo "== someone who can write the working folder drops an unsigned KalBpl.exe there: it is refused"
before=$(sha256sum < "$inst/KalBpl.exe")
rm -f "$trabalho/KalBpl.exe.zip" "$trabalho/KalBpl.exe.zip.sig"
{ cat "$dist/KalBpl.exe"; printf 'demo: a crafted updater, signed by nobody'; } > "$trabalho/KalBpl.exe"
run_and_show
if [ "$(sha256sum < "$inst/KalBpl.exe")" = "$before" ]; then
  echo "   KalBpl.exe is unchanged"
else
  echo "   KalBpl.exe was replaced by the unsigned copy" >&2
fi

echo "== fleet status: what store IT sees of this register"
curl -s "$url/status.json" | sed -n 's/^ *"\(key\|state\)": "\(.*\)",$/   register \1: \2/p'
echo "   page: $url/status   (also $url/status.json and $url/metrics)"
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "   kalsrv serves it until you press Enter. " _ || true
fi
