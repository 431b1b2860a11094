#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and
# the Brazilian locale Wine takes its regional settings from. Quick when all
# is there already.
set -euo pipefail

packages=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev
  mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 xvfb xauth x11-utils imagemagick
  zlib1g-dev libssl-dev nlohmann-json3-dev libboost-dev libcpp-httplib-dev libsqlite3-dev chromium
  locales curl zip unzip 7zip libarchive-tools openssl nginx libcurl4-openssl-dev prometheus procps clang clang-format clang-tidy python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libFuzzer and the sanitizer runtimes of the clang just installed.
if command -v clang >/dev/null && [ ! -e "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  rt="libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
  echo "Installing: $rt"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$rt" >/dev/null
fi

if ! locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'pt_BR.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
