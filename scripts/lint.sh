#!/usr/bin/env bash
# The code's habits, checked or applied.
#   lint.sh format        rewrites every C++ file of the tree in the style of .clang-format
#   lint.sh format-check  lists the files that are not in that style; fails when there is one
#   lint.sh tidy          clang-tidy (.clang-tidy) over every translation unit of the native
#                         build (the updater, its tests and doubles, kalsrv) and of the Windows
#                         layer in the cross build (src/platform/win32, tests/win32, tests/tools);
#                         fails on a finding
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
    root=$(pwd)
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    # Our own translation units of a compilation database, those under $2 when it is given.
    own_files() {
      python3 - "$1/compile_commands.json" "$root" "${2:-}" <<'PY'
import json, sys
root = sys.argv[2] + "/"
only = tuple(root + p for p in sys.argv[3].split()) if sys.argv[3] else (root,)
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f.startswith(only) and not f.startswith(root + "build/"):
        print(f)
PY
    }
    native=build/tidy
    cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKALBPL_SANITIZE=OFF >/dev/null
    files=$(own_files "$native")
    # The Windows layer through the cross build's database: clang parses it for the mingw
    # target, with mingw's own C++ library headers (clang does not find them by itself).
    win=build/tidy-win
    cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    winfiles=$(own_files "$win" "src/platform/win32/ tests/win32/ tests/tools/")
    winargs=(--extra-arg=--target=x86_64-w64-mingw32)
    while read -r dir; do
      winargs+=("--extra-arg=-isystem$dir")
    done < <(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -Wp,-v - 2>&1 >/dev/null |
      sed -n '/search starts here:/,/End of search/p' | grep '^ .*/include/c++' | sed 's/^ //')
    status=0
    echo "$files" | xargs -r -P "$jobs" -n 1 clang-tidy -p "$native" --quiet >"$log" 2>/dev/null || status=1
    echo "$winfiles" | xargs -r -P "$jobs" -n 1 clang-tidy -p "$win" --quiet "${winargs[@]}" >>"$log" 2>/dev/null ||
      status=1
    if [ "$status" != 0 ]; then
      grep -E '(error|warning):' "$log" | sort -u
      echo "tidy: findings above"
      exit 1
    fi
    echo "tidy: clean ($(echo "$files" | wc -l) native files, $(echo "$winfiles" | wc -l) of the Windows layer)"
    ;;
  *)
    echo "usage: $0 format|format-check|tidy" >&2
    exit 2
    ;;
esac
