#!/usr/bin/env bash
# Runs a command with the project's Wine: its own prefix in build/, Brazilian
# regional settings, no Mono/Gecko prompts, and a virtual display (Xvfb) when
# there is none. Creates the prefix on first use and checks once that the
# regional settings read as a register's do.
#   scripts/with-wine.sh CMD [ARG...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tools=${KALBPL_TOOLS_DIR:-$root/build/win/tests/tools}

if (($# == 0)); then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi

export WINEPREFIX=$root/build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
export LANG=pt_BR.UTF-8
unset LC_ALL LC_CTYPE LC_TIME LC_NUMERIC LC_COLLATE LC_MONETARY LC_MESSAGES LANGUAGE

if ! command -v wine >/dev/null; then
  echo "with-wine: wine is not installed (run scripts/ensure-deps.sh)" >&2
  exit 1
fi
if ! locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$'; then
  echo "with-wine: the locale pt_BR.UTF-8 is missing (run scripts/ensure-deps.sh)" >&2
  exit 1
fi

xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    # Wine's processes live on this display: end them with it.
    wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "${displayfile:-}" ]; then rm -f "$displayfile"; fi
  return 0
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "with-wine: DISPLAY is not set and Xvfb is not installed" >&2
    exit 1
  fi
  displayfile=$(mktemp)
  # -displayfd: Xvfb picks a free display itself and writes its number.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "with-wine: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$displayfile" ] || { echo "with-wine: Xvfb gave no display" >&2; exit 1; }
  export DISPLAY=:$(tr -d '[:space:]' <"$displayfile")
fi

mkdir -p "$root/build"
(
  # One creator at a time; a second caller waits for the prefix to be ready.
  flock 9
  if [ ! -f "$WINEPREFIX/.kalbpl-ready" ]; then
    echo "with-wine: creating the Wine prefix $WINEPREFIX (first use)" >&2
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
      echo "with-wine: wineboot did not create the prefix $WINEPREFIX" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.kalbpl-ready"
  fi
  if [ ! -f "$WINEPREFIX/.kalbpl-unmanaged" ]; then
    # Windows not handed to a window manager: on a bare Xvfb, Wine would
    # otherwise wait about two seconds for one each time a window shows.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.kalbpl-unmanaged"
  fi
) 9>"$root/build/wineprefix.lock"

# The regional settings every date in the log and in the server's replies
# depends on. Checked once per call, before anything runs.
check=$tools/regionalcheck.exe
if [ ! -f "$check" ]; then
  echo "with-wine: $check is missing; build the Windows tree first (make win)" >&2
  exit 1
fi
settings=$(wine "$check" 2>/dev/null | tr -d '\r') || true
shortdate=$(sed -n 's/^shortdate=//p' <<<"$settings")
longtime=$(sed -n 's/^longtime=//p' <<<"$settings")
acp=$(sed -n 's/^acp=//p' <<<"$settings")
if [ "$shortdate" != dd/MM/yyyy ] || [ "$longtime" != HH:mm:ss ] || [ "$acp" != 1252 ]; then
  {
    echo "with-wine: Wine's regional settings are not the Brazilian ones the tests expect."
    echo "  short date: '${shortdate}' (want dd/MM/yyyy)"
    echo "  long time:  '${longtime}' (want HH:mm:ss)"
    echo "  ANSI code page: '${acp}' (want 1252)"
    echo "  Check that the locale pt_BR.UTF-8 is generated and that no LC_* variable overrides LANG."
  } >&2
  exit 1
fi

set +e
"$@"
status=$?
set -e
exit $status
