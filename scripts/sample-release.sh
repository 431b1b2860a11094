#!/usr/bin/env bash
# Writes a sample release for kalsrv and a register's installation that is
# one version behind it:
#   OUT/release/   programas/, pacotes/, perifericos/, caixas.csv
#   OUT/keys/      the release key (kalsrv keygen)
#   OUT/install/   KalBpl.exe, _dll.ini with the server and the public key,
#                  older copies of some programs and peripheral libraries,
#                  cdsFilialCaixa.cds naming store 0001, register 001, which
#                  takes peripheral updates
# Usage: sample-release.sh OUT KALSRV KALBPL_EXE PROGRAM_EXE PORT [COM_DLL]
#   COM_DLL: a COM server, published as the peripheral file Register.dll
set -euo pipefail
out=$1 kalsrv=$2 kalbpl=$3 program=$4 port=$5 com_dll=${6:-}

rm -rf "$out"
mkdir -p "$out/release/programas" "$out/release/pacotes" "$out/release/perifericos" "$out/install"

new="2026-12-01 10:30:00"
old="2025-03-10 08:00:00"

# Programs of the new version: a real Windows program that records its start.
for name in Kal.exe KalSinc.exe KalFid.exe; do
  cp "$program" "$out/release/programas/$name"
  touch -d "$new" "$out/release/programas/$name"
done
# A newer build of the updater itself: the same program with bytes of its own.
{ cat "$kalbpl"; printf 'sample release: a newer build of the updater'; } > "$out/release/programas/KalBpl.exe"
touch -d "$new" "$out/release/programas/KalBpl.exe"
for name in _rtl.bpl _vcl.bpl; do
  head -c 300000 /dev/urandom > "$out/release/programas/$name"
  touch -d "$new" "$out/release/programas/$name"
done
for name in PKG_KALVENDA PKG_TEFPINPD PKG_IMPFISCL; do
  head -c 200000 /dev/urandom > "$out/release/pacotes/$name.bpl"
  touch -d "$new" "$out/release/pacotes/$name.bpl"
done
# Peripheral libraries: a fiscal printer driver and a PIN pad library, and
# the COM server that is registered once installed.
for name in SWMFD.dll PinPad.dll; do
  head -c 120000 /dev/urandom > "$out/release/perifericos/$name"
  touch -d "$new" "$out/release/perifericos/$name"
done
if [ -n "$com_dll" ]; then
  cp "$com_dll" "$out/release/perifericos/Register.dll"
  touch -d "$new" "$out/release/perifericos/Register.dll"
fi
# Register 001 of store 0001 takes peripheral updates; the others do not.
printf '0001;001;S\n*;*;N\n' > "$out/release/caixas.csv"

key_line=$("$kalsrv" keygen --out "$out/keys" | grep '^ChavePublica=')

# The register: the updater, its settings and the previous version.
cp "$kalbpl" "$out/install/KalBpl.exe"
touch -d "$old" "$out/install/KalBpl.exe"
printf '[Servidor]\r\nHost=127.0.0.1\r\nPorta=%s\r\n[Pastas]\r\nTrabalho=Dados\\Trabalho\\\r\n[Seguranca]\r\n%s\r\n' \
  "$port" "$key_line" > "$out/install/_dll.ini"
for name in Kal.exe KalSinc.exe KalFid.exe; do
  cp "$program" "$out/install/$name"
  touch -d "$old" "$out/install/$name"
done
head -c 300000 /dev/urandom > "$out/install/_rtl.bpl"
touch -d "$new" "$out/install/_rtl.bpl"
head -c 100000 /dev/urandom > "$out/install/SWMFD.dll"
touch -d "$old" "$out/install/SWMFD.dll"
# The register's identity, in the XML form of the dataset file.
printf '%s' '<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>'\
'<FIELD attrname="CDFILIAL" fieldtype="string" WIDTH="4"/><FIELD attrname="CDCAIXA" fieldtype="string" WIDTH="3"/>'\
'</FIELDS><PARAMS/></METADATA><ROWDATA><ROW CDFILIAL="0001" CDCAIXA="001"/></ROWDATA></DATAPACKET>' \
  > "$out/install/cdsFilialCaixa.cds"

# The homologated package (a zip archive in spite of its name) with a
# program, a library and a note, and the companion that replaces the
# updater when a new copy of it waits.
homol=$(mktemp -d)
cp "$program" "$homol/KalHomol.exe"
head -c 50000 /dev/urandom > "$homol/homologada.dll"
printf 'Pacote homologado de exemplo\r\n' > "$homol/LEIAME.txt"
(cd "$homol" && zip -q -X "$out/install/PKG_KALXXXXX.bpl" KalHomol.exe homologada.dll LEIAME.txt)
rm -rf "$homol"
cp "$(dirname "$kalbpl")/ChangeExe.exe" "$out/install/ChangeExe.exe"
