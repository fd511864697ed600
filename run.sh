#!/usr/bin/env bash
# The project's entry points. Each installs what it needs first (cmake/bootstrap.sh), and only that.
#
#   ./run.sh example   build the library, the tool and the example, and run the end-to-end transfer
#   ./run.sh test      build the library, the tool and the tests, and run every test (ctest)
#   ./run.sh install [PREFIX]
#                      build the library and the tool in release mode in build-install/ (no
#                      tests, benchmarks, fuzzers or reference) and install them into PREFIX
#                      (default /usr/local; through sudo when PREFIX is not yours to write)
#   ./run.sh lint      the format check (clang-format), the static checks (clang-tidy, with
#                      the build's compile_commands.json) and every test's time limit
#   ./run.sh ci        what CI runs: a build with warnings as errors, the lint checks, the tests,
#                      the HTML reference (Doxygen, warnings as errors), the tests of the
#                      portable build (every kernel's scalar twin), then the tests under
#                      AddressSanitizer + UndefinedBehaviorSanitizer, the fuzzers for a bounded
#                      time, and the concurrency test under ThreadSanitizer
#   ./run.sh bench     build in release mode and run the benchmarks and the side-by-side tables
#                      (bench/download.sh's settings, such as CASES="a d", pass through)
#
# JOBS=N sets how many compilers and tests run at once; the default is the number of
# processors less one (at least 1), so that the machine stays usable while it builds.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")"

usage() { # the comment above, up to its first line of code
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
}
bad_usage() { # WHY
  echo "run.sh: $1" >&2
  usage >&2
  exit 2
}
case "${1:-}" in
  example | test | lint | ci | bench) [ $# -eq 1 ] || bad_usage "$1 takes no arguments" ;;
  install) [ $# -le 2 ] || bad_usage "install takes one PREFIX at most" ;;
  -h | --help)
    usage
    exit 0
    ;;
  "") bad_usage "a command is needed" ;;
  *) bad_usage "unknown command '$1'" ;;
esac

if [ -n "${JOBS:-}" ]; then
  [[ $JOBS =~ ^[1-9][0-9]{0,3}$ ]] || bad_usage "JOBS must be a whole number from 1 to 9999, not '$JOBS'"
  jobs=$JOBS
else
  jobs=$(($(nproc 2>/dev/null || echo 2) - 1))
  [ "$jobs" -ge 1 ] || jobs=1
fi

if [ "$1" = install ]; then
  prefix=${2-/usr/local}
  [ -n "$prefix" ] || bad_usage "PREFIX is empty"
  case "$prefix" in
    /*) ;;
    *) prefix=$caller_dir/$prefix ;; # as the caller named it, not from this folder
  esac
fi

bash cmake/bootstrap.sh "$1"

step() { echo "== $*"; }

# Configures and builds DIR. On a terminal Ninja keeps one status line ("[37/183] Building
# ..."); elsewhere (a log) each build ends with one line, so that a log is not one line per file.
configure() { # DIR [cmake options...]
  local dir=$1 start=$SECONDS
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if [ -t 1 ]; then
    cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs" -- --quiet
    echo "== $dir/ built in $((SECONDS - start)) s"
  fi
}

run_tests() { # DIR [ctest options...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

# The sources changed since the main line (TIDY_BASE, else origin/main or main; the last commit
# when on it), with those that include a changed header, as an alternation of paths for
# run-clang-tidy; fails when git cannot tell.
tidy_changed() {
  local base head
  head=$(git rev-parse HEAD 2>/dev/null) || return 1
  base=$(git merge-base HEAD "${TIDY_BASE:-origin/main}" 2>/dev/null ||
    git merge-base HEAD main 2>/dev/null) || return 1
  [ "$base" != "$head" ] || base=$(git rev-parse HEAD~1 2>/dev/null) || return 1
  {
    git diff --name-only --diff-filter=AMR "$base" -- '*.cpp' '*.h' | while read -r f; do
      case "$f" in
        *.cpp) echo "$f" ;;
        *.h) git grep -l -F "#include \"$f\"" -- '*.cpp' ;;
      esac
    done
  } | { grep -E '^(vaultclient|tools|tests|examples|bench|fuzz)/' || true; } | sort -u |
    sed 's/[.]/[.]/g' | paste -sd '|' -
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
  local files="^$PWD/(vaultclient|tools|tests|examples|bench|fuzz)/" changed tidy=${TIDY:-full}
  [ -n "${TIDY:-}" ] || [ "$(nproc 2>/dev/null || echo 1)" -ge 4 ] || tidy=changed
  if [ "$tidy" = changed ] && changed=$(tidy_changed); then
    echo "== static checks: clang-tidy (.clang-tidy), the files changed since the main line" \
      "(TIDY=full checks all)"
    if [ -z "$changed" ]; then
      echo "   (no source file changed)"
      files=""
    else
      files="^$PWD/($changed)\$"
    fi
  else
    echo "== static checks: clang-tidy (.clang-tidy)"
  fi
  log=$(mktemp)
  if [ -n "$files" ]; then
    run-clang-tidy -p "$dir" -j "$jobs" -quiet "$files" >"$log" 2>&1 || status=$?
  fi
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
    step "building the library, the tool and the example ($jobs jobs)…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_TOOLS=ON \
      -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=ON
    step "starting a local HTTP server and running the transfer example…"
    ./build/examples/vault_transfer examples/data build/sample-document.downloaded
    ;;
  test)
    step "building the library, the tool and the tests ($jobs jobs)…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_TOOLS=ON \
      -DVAULTCLIENT_TESTS=ON -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=ON
    step "running the tests (ctest)…"
    run_tests build
    ;;
  install)
    step "building the library and the tool for installation ($jobs jobs)…"
    configure build-install -DCMAKE_BUILD_TYPE=Release -DVAULTCLIENT_TOOLS=ON \
      -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_FUZZ=OFF \
      -DVAULTCLIENT_DOCS=OFF
    # Root's rights only where PREFIX (or the folder that will hold it) is not writable.
    as_root=""
    existing=$prefix
    while [ ! -e "$existing" ]; do existing=$(dirname "$existing"); done
    if [ ! -w "$existing" ] && [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null 2>&1; then
        echo "run.sh: cannot write $existing: run as root, or give a PREFIX of yours" >&2
        exit 1
      fi
      as_root=sudo
    fi
    step "installing into $prefix${as_root:+ (through sudo)}…"
    rm -f build-install/install_manifest.txt # root's after an install through sudo
    $as_root cmake --install build-install --prefix "$prefix"
    # A library folder that the loader searches (/usr/local/lib) serves new libraries only
    # after ldconfig; another prefix is left to the run paths.
    libdir=$(sed -n 's|/libVaultClient\.so[^/]*$||p' build-install/install_manifest.txt | head -n 1)
    sbin_path=$PATH:/usr/sbin:/sbin
    if [ -n "$libdir" ] && { [ "$(id -u)" -eq 0 ] || [ -n "$as_root" ]; } &&
      PATH=$sbin_path ldconfig -v -N 2>/dev/null |
      awk -F: -v d="$libdir" '$1 == d { found = 1 } END { exit !found }'; then
      step "ldconfig (the loader searches $libdir)"
      $as_root env PATH="$sbin_path" ldconfig
    fi
    step "installed: $prefix/bin/vaultclient, the library, its headers, CMake package and pkg-config file"
    ;;
  lint)
    step "building everything (for compile_commands.json)…"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${all_parts[@]}"
    lint build
    ;;
  ci)
    # Each stage's time, said at the end (also when one fails), so that the stage that grows
    # past CI's limit on a small machine is seen.
    stages=()
    stage_name="" stage_start=$SECONDS ci_start=$SECONDS
    stage() { # TEXT: the next stage begins
      [ -z "$stage_name" ] || stages+=("$((SECONDS - stage_start)) s  $stage_name")
      stage_name=$1 stage_start=$SECONDS
      echo "== $1"
    }
    stage_times() {
      [ -z "$stage_name" ] || stages+=("$((SECONDS - stage_start)) s  $stage_name")
      echo "== ci: $((SECONDS - ci_start)) s on $jobs cores"
      printf '   %s\n' "${stages[@]}"
    }
    trap stage_times EXIT
    stage "building everything with warnings as errors…"
    configure build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_WERROR=ON "${all_parts[@]}"
    stage "the lint checks"
    lint build-ci
    stage "the tests"
    run_tests build-ci
    stage "HTML reference (Doxygen, warnings as errors)"
    cmake --build build-ci --target docs
    stage "tests of the portable build (the scalar twins instead of the vector kernels)"
    configure build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTCLIENT_PORTABLE=ON \
      -DVAULTCLIENT_WERROR=ON -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_DOCS=OFF
    run_tests build-portable
    stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVAULTCLIENT_SANITIZE=ON \
      -DVAULTCLIENT_WERROR=ON -DVAULTCLIENT_BENCH=OFF
    run_tests build-asan
    stage "fuzzers (clang, libFuzzer, ASan + UBSan)"
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVAULTCLIENT_FUZZ=ON -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF \
      -DVAULTCLIENT_TOOLS=OFF -DVAULTCLIENT_WERROR=ON
    bash fuzz/run-all.sh build-fuzz "${FUZZ_SECONDS:-60}"
    stage "concurrency test under ThreadSanitizer"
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
