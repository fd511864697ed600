#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the reference need. Packages already
# present are skipped; nothing is installed when all are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libxerces-c-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libpugixml-dev
  libcli11-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  curl coreutils binutils strace
  nginx-light libnginx-mod-stream aria2 vde2
  openssl bsdutils
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "bootstrap: run as root (or install sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
