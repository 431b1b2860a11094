#!/usr/bin/env python3
"""Fails on an include that runs against the layers, and on a source file that no
layer lists. The rules, and why each holds:

  src/platform/        the interfaces and portable helpers every program of the product is
                       built on: they know nothing of the runtime package, the updater or
                       ChangeExe, so any of them can be tested or reused alone.
  src/platform/win32/  the Windows layer implements the platform: it sees the platform only.
                       The program entries (WinMain.cpp, ChangeExeMain.cpp) wire the layers
                       together and may see everything.
  src/runtimepkg/      the product's shared runtime package: the updater is one of its users,
                       so it never includes the updater or ChangeExe.
  src/updater/         the updater: never ChangeExe, which replaces it.
  src/changeexe/       ChangeExe replaces the updater's executable: it stands on the platform,
                       the runtime package (to verify the release's proof) and the updater's
                       log, and nothing of the updater depends on it.
  anything portable    (src/ outside the Windows layer, tests/unit, tests/doubles, tests/e2e,
                       fuzz/, server/): never the Windows layer nor a Windows header, so it
                       builds and is tested natively.
  server/              kalsrv is a peer of the updater: it speaks the wire protocol and shares
                       no code with the register's side.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENTRIES = {"src/platform/win32/WinMain.cpp", "src/platform/win32/ChangeExeMain.cpp"}
WINDOWS_HEADERS = re.compile(
    r"(windows|winhttp|winsock2?|ws2tcpip|shellapi|commctrl|bcrypt|tlhelp32|shlobj|psapi|winbase|winuser)\.h$",
    re.I)
LAYERS = ("platform/win32/", "runtimepkg/", "updater/", "changeexe/", "platform/")

# (folder, layers its files may not include)
FORBIDDEN = [
    ("src/platform/win32/", ("runtimepkg/", "updater/", "changeexe/")),
    ("src/platform/", ("runtimepkg/", "updater/", "changeexe/", "platform/win32/")),
    ("src/runtimepkg/", ("updater/", "changeexe/", "platform/win32/")),
    ("src/updater/", ("changeexe/", "platform/win32/")),
    ("src/changeexe/", ("platform/win32/",)),
    ("tests/unit/", ("platform/win32/",)),
    ("tests/doubles/", ("platform/win32/",)),
    ("tests/e2e/", ("platform/win32/",)),
    ("fuzz/", ("platform/win32/",)),
    ("server/", LAYERS),
]
WINDOWS_SIDE = ("src/platform/win32/", "tests/win32/", "tests/tools/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", *patterns],
                         cwd=ROOT, check=True, capture_output=True, text=True).stdout
    return [p for p in out.splitlines() if (ROOT / p).exists()]


def layer_of(target):
    return next((layer for layer in LAYERS if target.startswith(layer)), None)


def include_findings(path):
    if path in ENTRIES:
        return
    rules = next((banned for folder, banned in FORBIDDEN if path.startswith(folder)), ())
    for number, line in enumerate((ROOT / path).read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(2)
        if m.group(1) == '"' and layer_of(target) in rules:
            yield f"{path}:{number}: includes {target}, which its layer may not see"
        elif m.group(1) == "<" and WINDOWS_HEADERS.search(target) and not path.startswith(WINDOWS_SIDE):
            yield f"{path}:{number}: includes <{target}> outside the Windows layer"


def unlisted_sources():
    text = (ROOT / "cmake/layers.cmake").read_text()
    listed = {f"src/{layer}/{name}" for layer, body in re.findall(r"set\((\w+)\n(.*?)\)", text, re.S)
              for name in body.split()}
    for path in tracked("src/*.cpp"):
        if not path.startswith("src/platform/win32/") and path not in listed:
            yield f"{path}: listed in no layer of cmake/layers.cmake"
    for path in sorted(listed):
        if not (ROOT / path).exists():
            yield f"{path}: listed in cmake/layers.cmake but not there"


def main():
    findings = [f for p in tracked("*.cpp", "*.h", "*.hpp") for f in include_findings(p)]
    findings += list(unlisted_sources())
    for f in findings:
        print(f)
    if findings:
        print("layers: findings above (the rules are in scripts/check-layers.py)")
        return 1
    print("layers: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
