#!/usr/bin/env bash
# Installs the Debian 12 packages that one ./run.sh command needs; packages already present are
# skipped, and nothing is installed when all are there.
#
#   bash cmake/bootstrap.sh example|install|test|lint|ci|bench
#
#   example, install   compiler, CMake, Ninja, Xerces-C, libcurl, and the header-only CLI11 and
#             cpp-httplib of the tool and the example
#   test      those, GoogleTest, and the servers and tools the tests run: nginx, Apache,
#             lighttpd, tinyproxy, squid, aria2, vde2, strace, curl, openssl, zsh (its
#             completion is tested)
#   lint, ci, bench   everything: the benchmarks' libraries, clang with its runtime, clang-format,
#             clang-tidy, Doxygen, and the download comparison's peers and link: wget, iproute2
set -euo pipefail

example=(cmake ninja-build g++ pkg-config libxerces-c-dev libcurl4-gnutls-dev libcli11-dev
  libcpp-httplib-dev)
test=("${example[@]}" libgtest-dev libgmock-dev googletest curl coreutils binutils strace
  nginx-light libnginx-mod-stream aria2 vde2 openssl bsdutils zsh apache2 lighttpd tinyproxy
  squid)
rest=("${test[@]}" libbenchmark-dev libpugixml-dev clang clang-format clang-tidy doxygen wget
  iproute2)

case "${1:-}" in
  example | install) packages=("${example[@]}") ;;
  test) packages=("${test[@]}") ;;
  lint | ci | bench) packages=("${rest[@]}") ;;
  *)
    echo "usage: bash cmake/bootstrap.sh example|install|test|lint|ci|bench" >&2
    exit 2
    ;;
esac
set_name=$1

missing_of() { # PACKAGE...: those not installed
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; fi
fi

# Installs the missing ones of PACKAGE..., on one line: what, then apt's progress, then the
# outcome; apt's whole output is shown when it fails.
install() {
  local missing
  mapfile -t missing < <(missing_of "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] && [ -z "$sudo" ]; then
    echo "bootstrap: run as root (or install sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
  local log start status=0
  log=$(mktemp)
  start=$SECONDS
  printf 'bootstrap (%s): installing %d packages: %s\n' "$set_name" ${#missing[@]} "${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # apt reports its progress as "dlstatus:..." and "pmstatus:PACKAGE:PERCENT:WHAT" lines on
  # the status descriptor; on a terminal they become one line that is rewritten.
  { $sudo apt-get update -qq >"$log" 2>&1 &&
    $sudo apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" \
      3>&1 >>"$log" 2>&1; } | while IFS=: read -r _ _ percent what; do
    if [ -t 1 ]; then printf '\r\033[Kbootstrap: %3.0f%% %.70s' "${percent:-0}" "$what"; fi
  done || status=$?
  if [ -t 1 ]; then printf '\r\033[K'; fi
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "bootstrap: apt-get failed (status $status)" >&2
    exit 1
  fi
  rm -f "$log"
  printf 'bootstrap (%s): %d packages installed in %d s\n' "$set_name" ${#missing[@]} \
    $((SECONDS - start))
}

install "${packages[@]}"
# The sanitizer and fuzzer runtime of the clang just installed (libclang-rt-14-dev on Debian 12).
if command -v clang >/dev/null 2>&1 && [[ " ${packages[*]} " == *" clang "* ]]; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install "libclang-rt-${clang_major}-dev"
fi
