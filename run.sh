#!/usr/bin/env bash
# The project's entry points. Each installs what it needs first (cmake/bootstrap.sh), and only that.
#
#   ./run.sh example   build the library, the tool and the example, and run the end-to-end transfer
#   ./run.sh test      build the library, the tool and the tests, and run every test (ctest)
#   ./run.sh lint      the format check (clang-format), the static checks (clang-tidy, with
#                      the build's compile_commands.json) and every test's time limit
#   ./run.sh ci        what CI runs: a build with warnings as errors, the lint checks, the tests,
#                      the HTML reference (Doxygen, warnings as errors), the tests of the
#                      portable build (every kernel's scalar twin), then the tests under
#                      AddressSanitizer + UndefinedBehaviorSanitizer, the fuzzers for a bounded
#                      time, and the concurrency test under ThreadSanitizer
#   ./run.sh bench     build in release mode and run the benchmarks and the side-by-side tables
#                      (bench/download.sh's settings, such as CASES="a d", pass through)
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
}
case "${1:-}" in
  example | test | lint | ci | bench) ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
bash cmake/bootstrap.sh "$1"

step() { echo "== $*"; }

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

configure() { # DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" -- --quiet
}

run_tests() { # DIR [ctest options...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

lint() { # DIR: a configured build folder
  local dir=$1 log status=0
  echo "== format: clang-format --dry-run -Werror"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror
  else
    find vaultclient tools tests examples bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0 |
      xargs -0 clang-format --dry-run -Werror
  fi
  echo "== static checks: clang-tidy (.clang-tidy)"
  log=$(mktemp)
  run-clang-tidy -p "$dir" -j "$jobs" -quiet "^$PWD/(vaultclient|tools|tests|examples|bench|fuzz)/" \
    >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    sed 's/\x1b\[[0-9;]*m//g' "$log" |
      grep -v -E '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (and [0-9]+ errors? )?generated)' || true
  fi
  rm -f "$log"
  [ "$status" -eq 0 ] || return "$status"
  echo "== time limits"
  cmake -DBUILD_DIR="$dir" -P cmake/check-test-timeouts.cmake
}

# Every part of the build, each command naming the ones it wants, so that commands can share build/.
all_parts=(-DVAULTCLIENT_TOOLS=ON -DVAULTCLIENT_TESTS=ON -DVAULTCLIENT_BENCH=ON -DVAULTCLIENT_DOCS=ON)

case "$1" in
  example)
    step "building the library, the tool and the example…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_TOOLS=ON \
      -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=OFF
    step "starting a local HTTP server and running the transfer example…"
    ./build/examples/vault_transfer examples/data build/sample-document.downloaded
    ;;
  test)
    step "building the library, the tool and the tests…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_TOOLS=ON \
      -DVAULTCLIENT_TESTS=ON -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=OFF
    step "running the tests (ctest)…"
    run_tests build
    ;;
  lint)
    step "building everything (for compile_commands.json)…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${all_parts[@]}"
    lint build
    ;;
  ci)
    step "building everything with warnings as errors…"
    configure build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_WERROR=ON "${all_parts[@]}"
    lint build-ci
    run_tests build-ci
    echo "== HTML reference (Doxygen, warnings as errors)"
    cmake --build build-ci --target docs
    echo "== tests of the portable build (the scalar twins instead of the vector kernels)"
    configure build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_PORTABLE=ON \
      -DVAULTCLIENT_WERROR=ON -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=OFF
    run_tests build-portable
    echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVAULTCLIENT_SANITIZE=ON \
      -DVAULTCLIENT_WERROR=ON -DVAULTCLIENT_BENCH=OFF
    run_tests build-asan
    echo "== fuzzers (clang, libFuzzer, ASan + UBSan)"
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVAULTCLIENT_FUZZ=ON -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF \
      -DVAULTCLIENT_TOOLS=OFF -DVAULTCLIENT_WERROR=ON
    bash fuzz/run-all.sh build-fuzz "${FUZZ_SECONDS:-60}"
    echo "== concurrency test under ThreadSanitizer"
    unset ASAN_OPTIONS
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_TSAN=ON \
      -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_TOOLS=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target test_concurrency
    TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L concurrency
    ;;
  bench)
    configure build-release -DCMAKE_BUILD_TYPE=Release -DVAULTCLIENT_TESTS=OFF
    ./build-release/bench/bench_message
    # the same with freed memory kept for the next round: the code without the first touch of
    # fresh pages, which on some virtual machines costs more than the writing itself
    BENCH_ALLOCATOR=keep ./build-release/bench/bench_message --benchmark_filter='BM_Writer|BM_Escape'
    # each checksum kernel as a user forces it, then the file checksum, the start-up and the reads
    for kernel in table slice16 pclmulqdq vpclmulqdq vpclmulqdq512; do
      VAULTCLIENT_CRC_KERNEL=$kernel ./build-release/bench/bench_crc --benchmark_filter=BM_Crc
    done
    ./build-release/bench/bench_crc --benchmark_filter='BM_FileChecksum|BM_StartUp|BM_ReadSizes'
    ./build-release/bench/bench_large_messages 1 100 500
    ./build-release/bench/bench_msg_show 64 256
    ./build-release/bench/bench_files 9
    bash bench/compare.sh build-release 5
    bash bench/download.sh build-release "${ROUNDS:-7}"
    ;;
esac
