#!/usr/bin/env bash
# Runs CMD with a kalsrv serving a small signed release on a free loopback
# port, and tells CMD where through the environment:
#   KALBPL_KALSRV_URL, KALBPL_KALSRV_PUBLIC_KEY, KALBPL_KALSRV_PERIPHERAL
# Usage: with-kalsrv.sh CMD...   (KALSRV names the server, else dist/kalsrv)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kalsrv=${KALSRV:-$root/dist/kalsrv}
[ -x "$kalsrv" ] || { echo "with-kalsrv: no kalsrv at $kalsrv (run make)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kalsrv-release.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

rel=$work/release
mkdir -p "$rel/programas" "$rel/pacotes" "$rel/perifericos"
for f in programas/Kal.exe programas/KalSinc.exe programas/_vcl.bpl programas/_rtl.bpl \
         pacotes/PKG_KALVENDA.bpl perifericos/SWMFD.dll; do
  head -c 150000 /dev/urandom > "$rel/$f"
  touch -d "2026-11-20 09:15:00" "$rel/$f"
done
printf '*;*;S\n' > "$rel/caixas.csv"
key=$("$kalsrv" keygen --out "$work/keys" | sed -n 's/^ChavePublica=//p')

"$kalsrv" --release "$rel" --key "$work/keys/release-key.pem" --listen 127.0.0.1:0 \
  2>"$work/kalsrv.log" &
pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^kalsrv: listening on \(http:[^ ]*\).*/\1/p' "$work/kalsrv.log" 2>/dev/null | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/kalsrv.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "with-kalsrv: kalsrv did not start" >&2; cat "$work/kalsrv.log" >&2; exit 1; }

export KALBPL_KALSRV_URL=$url KALBPL_KALSRV_PUBLIC_KEY=$key KALBPL_KALSRV_PERIPHERAL=SWMFD.dll
status=0
"$@" || status=$?
exit $status
