#!/usr/bin/env bash
# Side by side, in one run and on the same files: `vaultclient cksum` against `cksum` (with the
# fastest checksum kernel, and with the 256-bit and 128-bit ones forced through
# VAULTCLIENT_CRC_KERNEL), `vaultclient copy` against `dd bs=1M` and `cp`, and the start-up
# (`--version`, a 1 KiB checksum). Prints the median of RUNS runs of each (4 RUNS + 1 for the
# start-up) and the ratios. Downloads are compared by bench/download.sh.
#   bench/compare.sh BUILD_DIR [RUNS]       (SIZE_MIB=1024 by default)
# shellcheck disable=SC2016 # measure's first argument is evaluated there
set -euo pipefail
build=${1:?build directory (./run.sh bench builds build-release)}
runs=${2:-5}
size_mib=${SIZE_MIB:-1024}
tool="$build/tools/vaultclient"
work=$(mktemp -d "${TMPDIR:-/tmp}/vaultclient-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
echo "files: ${size_mib} MiB; $runs runs each, medians"
# written in 1 MiB blocks, as a copy or a download writes them: the page cache keeps a file written
# in small pieces in small pages, and reads it back at about half the speed (both checksums then
# run at the copy's pace)
head -c $((size_mib << 20)) /dev/urandom | dd of="$work/big" bs=1M iflag=fullblock status=none
head -c 1024 /dev/urandom >"$work/small"
cat "$work/big" >/dev/null # into the page cache

# median of the wall times of `runs` runs of a command (seconds); PRE runs before each, untimed
measure() {
  local pre=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do
    eval "$pre"
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p" | awk '{printf "%.3f", $1 / 1e6}'
}

rate() { awk -v mib="$1" -v s="$2" 'BEGIN { printf "%.0f", mib / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# the same results first
[ "$("$tool" cksum "$work/big")" = "$(cksum "$work/big")" ] || { echo "cksum outputs differ" >&2; exit 1; }

ours_ck=$(measure : "$tool" cksum "$work/big")
ref_ck=$(measure : cksum "$work/big")
ours_ck256=$(VAULTCLIENT_CRC_KERNEL=vpclmulqdq measure : "$tool" cksum "$work/big")
ours_ck128=$(VAULTCLIENT_CRC_KERNEL=pclmulqdq measure : "$tool" cksum "$work/big")
startup_runs=$((4 * runs + 1))
ours_version=$(runs=$startup_runs measure : "$tool" --version)
ref_version=$(runs=$startup_runs measure : cksum --version)
ours_small=$(runs=$startup_runs measure : "$tool" cksum "$work/small")
ref_small=$(runs=$startup_runs measure : cksum "$work/small")
ours_cp=$(measure 'rm -f "$work/copy"' "$tool" copy "$work/big" "$work/copy" --block-size 1048576)
ref_dd=$(measure 'rm -f "$work/copy"' dd if="$work/big" of="$work/copy" bs=1M status=none)
ref_cp=$(measure 'rm -f "$work/copy"' cp "$work/big" "$work/copy")
cmp -s "$work/big" "$work/copy" || { echo "copy differs" >&2; exit 1; }

printf '\n| operation | vaultclient | s | MiB/s | reference | s | MiB/s | speed ratio (reference time / vaultclient time) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row() { # name ours-cmd ours-s mib ref-cmd ref-s
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(rate "$4" "$3")" "$5" "$6" \
    "$(rate "$4" "$6")" "$(ratio "$6" "$3")"
}
row "checksum ${size_mib} MiB" "vaultclient cksum" "$ours_ck" "$size_mib" "cksum" "$ref_ck"
row "checksum ${size_mib} MiB, 256-bit fold" "VAULTCLIENT_CRC_KERNEL=vpclmulqdq vaultclient cksum" "$ours_ck256" "$size_mib" "cksum" "$ref_ck"
row "checksum ${size_mib} MiB, 128-bit fold" "VAULTCLIENT_CRC_KERNEL=pclmulqdq vaultclient cksum" "$ours_ck128" "$size_mib" "cksum" "$ref_ck"
row "copy ${size_mib} MiB" "vaultclient copy --block-size 1M" "$ours_cp" "$size_mib" "dd bs=1M" "$ref_dd"
row "copy ${size_mib} MiB" "vaultclient copy --block-size 1M" "$ours_cp" "$size_mib" "cp" "$ref_cp"
printf '| start-up | vaultclient --version | %s | | cksum --version | %s | | %s |\n' "$ours_version" \
  "$ref_version" "$(ratio "$ref_version" "$ours_version")"
printf '| start-up, checksum 1 KiB | vaultclient cksum | %s | | cksum | %s | | %s |\n' "$ours_small" \
  "$ref_small" "$(ratio "$ref_small" "$ours_small")"
