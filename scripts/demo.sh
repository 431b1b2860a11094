#!/usr/bin/env bash
# The main job, shown end to end: a demo installation in the Wine prefix,
# KalBpl.exe with "1_" (full run, no program to restart), then its log.
# Runs under scripts/with-wine.sh (make demo).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist=${KALBPL_DIST_DIR:-$root/dist}
: "${WINEPREFIX:?run through scripts/with-wine.sh}"

demo_dir=$WINEPREFIX/drive_c/kalbpl-demo
demo_win='C:\kalbpl-demo'

prepare_installation() {
  rm -rf "$demo_dir"
  mkdir -p "$demo_dir"
  cp "$dist/KalBpl.exe" "$demo_dir/"
}

# Runs KalBpl.exe with one argument and waits for it to end by itself.
run_updater() {
  local argument=$1
  echo "== KalBpl.exe $argument (ends by itself five seconds after the run)"
  local start=$SECONDS
  if ! timeout 120 wine "$demo_win\\KalBpl.exe" "$argument"; then
    echo "KalBpl.exe did not end by itself" >&2
    return 1
  fi
  echo "== ended after $((SECONDS - start)) s"
}

print_log() {
  local log
  for log in "$demo_dir"/Dados/Kal_Bpl/Log_Baixa*.txt; do
    [ -f "$log" ] || { echo "no log file in $demo_dir/Dados/Kal_Bpl" >&2; return 1; }
    echo "== $demo_win\\Dados\\Kal_Bpl\\$(basename "$log")"
    iconv -f CP1252 -t UTF-8 "$log" | tr -d '\r'
  done
}

prepare_installation
run_updater 1_
print_log
