#!/usr/bin/env bash
# The code's habits, checked or applied.
#   lint.sh format        rewrites every C++ file of the tree in the style of .clang-format
#   lint.sh format-check  lists the files that are not in that style; fails when there is one
#   lint.sh tidy          clang-tidy (.clang-tidy) over every translation unit of the native
#                         build (the updater, its tests and doubles, kalsrv); fails on a finding
# The Windows layer (src/platform/win32, tests/win32, tests/tools) is formatted and checked
# for format, but clang-tidy sees only what the native build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
jobs=${JOBS:-$(nproc)}

# Tracked and new files alike, so a file not yet added is checked before its commit.
sources() { git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.hpp'; }

case "$mode" in
  format)
    sources | xargs -r -P "$jobs" -n 16 clang-format -i
    ;;
  format-check)
    bad=$(sources | xargs -r -P "$jobs" -n 16 clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
    if [ -n "$bad" ]; then
      echo "Not formatted (make format):"
      echo "$bad" | sed 's/^/  /'
      exit 1
    fi
    echo "format: clean"
    ;;
  tidy)
    build=build/tidy
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKALBPL_SANITIZE=OFF >/dev/null
    root=$(pwd)
    # Only our own translation units: the compilation database also lists nothing else today,
    # but a fetched dependency must not be checked.
    files=$(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, sys
root = sys.argv[2] + "/"
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f.startswith(root) and not f.startswith(root + "build/"):
        print(f)
PY
)
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    if ! echo "$files" | xargs -r -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>/dev/null; then
      grep -E '(error|warning):' "$log" | sort -u
      echo "tidy: findings above"
      exit 1
    fi
    echo "tidy: clean ($(echo "$files" | wc -l) files)"
    ;;
  *)
    echo "usage: $0 format|format-check|tidy" >&2
    exit 2
    ;;
esac
