#!/usr/bin/env bash
# The README's "Using the library" blocks, run as a new user runs them, in a fresh copy of the
# source tree (the files a clone of it would hold now), with the prefix /opt/vaultclient of the
# blocks replaced by one in WORK:
#
#   readme.sh usage   SOURCE_DIR WORK   run.sh's usage names every command and JOBS; bad
#                                       commands and JOBS values are refused with status 2
#   readme.sh install SOURCE_DIR WORK   ./run.sh install PREFIX; the README's client through the
#                                       README's CMake project; the installed examples built
#                                       with their CMakeLists and run; the docs target of the
#                                       install's build folder says why it builds nothing
#   readme.sh by_hand SOURCE_DIR WORK   the by-hand block (the library alone); the README's
#                                       client through the README's pkg-config line
set -euo pipefail
mode=$1 source_dir=$2 work=$3
readme=$source_dir/README.md
export JOBS=4 CMAKE_BUILD_PARALLEL_LEVEL=4 # as the rest of the suite: 4 compilers at once

fail() {
  echo "readme.sh $mode: $*" >&2
  exit 1
}

# The first block of language LANG in the README's "Using the library" section that holds TEXT.
block() { # LANG TEXT
  awk -v lang="$1" -v text="$2" '
    /^## / { inside = ($0 == "## Using the library") }
    !inside { next }
    fence && /^```$/ { fence = 0; if (index(body, text)) { printf "%s", body; exit } next }
    fence { body = body $0 "\n"; next }
    $0 == "```" lang { fence = 1; body = "" }' "$readme"
}

# A copy of the tracked and new files of the source tree, as a fresh clone of it has them.
fresh_copy() { # DIR
  git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    { echo "the source tree is not a git work tree: nothing to copy"; exit 77; }
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$1"
}

# Runs a block in DIR with PREFIX for /opt/vaultclient: the whole block, or with "only" the
# (joined) lines that name /opt/vaultclient.
run_block() { # DIR PREFIX [only] (the block on standard input)
  local script
  script=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta')
  if [ "${3:-}" = only ]; then script=$(grep -F /opt/vaultclient <<<"$script") || true; fi
  [[ $script == */opt/vaultclient* ]] || fail "the block names no /opt/vaultclient"
  script=${script//\/opt\/vaultclient/$2}
  echo "+ $script"
  (cd "$1" && bash -euo pipefail -c "$script")
}

# The README's client program, written where the README's commands expect it.
write_client() { # DIR
  mkdir -p "$1"
  block cpp "int main" >"$1/my_client.cpp"
  grep -q 'int main' "$1/my_client.cpp" || fail "the README's client is not a whole program"
}

check_client() { # PROGRAM
  local out
  out=$("$1") || fail "$1 failed"
  [[ $out == *'<Instance Name="parameters">'* ]] || fail "$1 printed: $out"
}

rm -rf "$work"
mkdir -p "$work"
case "$mode" in
  usage)
    run=$source_dir/run.sh
    help=$("$run" --help)
    for word in './run.sh example' './run.sh test' './run.sh install [PREFIX]' './run.sh lint' \
      './run.sh ci' './run.sh bench' "bench/download.sh's settings" 'JOBS=N' 'stays usable'; do
      [[ $help == *"$word"* ]] || fail "the usage lacks '$word':"$'\n'"$help"
    done
    for args in "" bogus "test extra" "install a b"; do
      status=0
      # shellcheck disable=SC2086 # the words of args are the arguments
      "$run" $args >/dev/null 2>"$work/err" || status=$?
      [ "$status" -eq 2 ] || fail "run.sh $args: status $status"
      grep -q 'run.sh example' "$work/err" || fail "run.sh $args printed no usage"
    done
    for jobs in 0 -1 x 4x; do
      status=0
      JOBS=$jobs "$run" test >/dev/null 2>"$work/err" || status=$?
      if [ "$status" -ne 2 ] || ! grep -q 'JOBS must be' "$work/err"; then
        fail "JOBS=$jobs: status $status, $(cat "$work/err")"
      fi
    done
    ;;
  install)
    tree=$work/clone prefix=$work/prefix
    fresh_copy "$tree"
    block sh "./run.sh install" | run_block "$tree" "$prefix" only
    [ -x "$prefix/bin/vaultclient" ] || fail "no tool in $prefix/bin"
    "$prefix/bin/vaultclient" --version >/dev/null || fail "the installed tool does not run"

    # The README's client and CMake project.
    write_client "$work/client"
    block cmake find_package >"$work/client/CMakeLists.txt"
    cmake -S "$work/client" -B "$work/client/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      >/dev/null
    cmake --build "$work/client/build" >/dev/null
    check_client "$work/client/build/my_client"

    # The installed examples, built by the README's block (from their installed folder).
    examples=$(block sh share/doc/vaultclient/examples | sed "s|/usr/local|$prefix|g")
    [[ $examples == *share/doc/vaultclient/examples* ]] || fail "the examples block: $examples"
    (cd "$work" && CMAKE_PREFIX_PATH=$prefix bash -euo pipefail -c "$examples") >"$work/examples.out"
    grep -q 'document verified' "$work/examples.out" || fail "vault_transfer: $(cat "$work/examples.out")"
    "$work/build-examples/message_roundtrip" >/dev/null || fail "message_roundtrip failed"

    # The docs target exists in every top-level build, and says why it cannot build.
    status=0
    out=$(cmake --build "$tree/build-install" --target docs 2>&1) || status=$?
    [ "$status" -ne 0 ] || fail "the docs target of a build without the reference succeeded"
    [[ $out == *"docs: the HTML reference is off"* ]] || fail "the docs target said: $out"
    ;;
  by_hand)
    tree=$work/clone prefix=$work/prefix
    fresh_copy "$tree"
    block sh "cmake --install" | run_block "$tree" "$prefix"
    write_client "$work/client"
    pc_dirs=$(find "$prefix" -type d -name pkgconfig | paste -sd:)
    line=$(block sh 'pkg-config --cflags --libs vaultclient')
    [ -n "$line" ] || fail "no pkg-config block"
    # The run path that the README adds for a prefix outside the linker's search path.
    (cd "$work/client" && PKG_CONFIG_PATH=$pc_dirs bash -euo pipefail -c \
      "$line -Wl,-rpath,\$(pkg-config --variable=libdir vaultclient)")
    check_client "$work/client/my_client"
    ;;
  *) fail "unknown mode" ;;
esac
echo "readme.sh $mode: passed"
