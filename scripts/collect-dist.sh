#!/usr/bin/env bash
# Copies the deliverables into dist/ and checks that the programs import only
# DLLs that every Windows has.
set -euo pipefail
native=$1 win=$2 dist=$3
mkdir -p "$dist"
cp "$win/src/platform/win32/KalBpl.exe" "$win/src/platform/win32/ChangeExe.exe" "$dist/"
[ -f "$native/server/kalsrv" ] && cp "$native/server/kalsrv" "$dist/"

allowed='^(KERNEL32|USER32|GDI32|COMCTL32|SHELL32|ADVAPI32|WINHTTP|BCRYPT|OLE32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'
for exe in KalBpl.exe ChangeExe.exe; do
  bad=$(x86_64-w64-mingw32-objdump -p "$dist/$exe" | awk '/DLL Name:/ {print $3}' | grep -viE "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "$exe imports DLLs that not every Windows has: $bad" >&2
    exit 1
  fi
done
