#!/usr/bin/env bash
# Process start-up by library set, and the tool's start against curl's: what each set of shared
# libraries costs an empty program, then `vaultclient --version` and a 1 KiB download (into
# /dev/shm, against a local nginx) next to `curl --version` and `curl -o`. Every command runs
# RUNS times per round with hyperfine, the rounds interleaved with the order reversed every other
# round; each row gives the median wall time over all runs and its spread (min-max), and the
# tool's rows their speed against curl (curl's time over the tool's), paired round by round.
#
#   bench/startup.sh BUILD_DIR [OTHER_BUILD_DIR] [ROUNDS]
#
# OTHER_BUILD_DIR, a build of another commit (the previous main), is measured in the same rounds
# ("other" rows), so that the two compare like with like. Settings: RUNS (20) runs per command
# and round. Needs hyperfine, nginx and curl.
set -euo pipefail

build=$(cd "${1:?usage: bench/startup.sh BUILD_DIR [OTHER_BUILD_DIR] [ROUNDS]}" && pwd)
other=${2:-}
[ -z "$other" ] || other=$(cd "$other" && pwd)
rounds=${3:-5}
runs=${RUNS:-20}
for t in hyperfine curl python3; do
  command -v "$t" >/dev/null || {
    echo "$t is missing" >&2
    exit 2
  }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || {
  echo "nginx is missing" >&2
  exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vaultclient-startup-XXXXXX")
out=$(mktemp -d /dev/shm/vaultclient-startup-XXXXXX)
chmod 755 "$work"
nginx_pid=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true
  [ -z "$nginx_pid" ] || wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work" "$out"
}
trap cleanup EXIT

# ---- empty programs, one per library set (each library recorded whether used or not)
lib=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
echo 'int main() { return 0; }' >"$work/empty.c"
echo 'int main() { return 0; }' >"$work/empty.cpp"
link() { # NAME COMPILER SOURCE [LIBRARIES...]
  local name=$1 cc=$2 src=$3
  shift 3
  "$cc" -O2 "$src" -o "$work/$name" -Wl,--no-as-needed "$@"
}
link libc gcc "$work/empty.c"
link libstdcxx g++ "$work/empty.cpp"
link icu g++ "$work/empty.cpp" "$lib/libicuuc.so"
link curl g++ "$work/empty.cpp" "$lib/libicuuc.so" "$lib/libcurl-gnutls.so.4"
link xerces g++ "$work/empty.cpp" "$lib/libicuuc.so" "$lib/libcurl-gnutls.so.4" "$lib/libxerces-c.so"
lib_program() { # NAME BUILD: an empty program that records libVaultClient of that build
  link "$1" g++ "$work/empty.cpp" "$2/libVaultClient.so" "$2/libVaultClientPlatform.so" \
    "-Wl,-rpath,$2"
}
lib_program vaultclient "$build"
[ -z "$other" ] || lib_program vaultclient-other "$other"

# ---- a local nginx with a 1 KiB document
www="$work/www"
mkdir -p "$www" "$work/nginx/temp"
head -c 1024 /dev/urandom >"$www/1k"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server { listen 127.0.0.1:$port; root $www; }
}
EOF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" </dev/null &
nginx_pid=$!
url="http://127.0.0.1:$port/1k"
for _ in $(seq 100); do
  curl -q -s -o /dev/null --max-time 1 "$url" && break
  kill -0 "$nginx_pid" 2>/dev/null || {
    echo "nginx did not start: $(tail -3 "$work/nginx/error.log")" >&2
    exit 1
  }
  sleep 0.05
done

# ---- the commands: name and command line
names=() commands=()
add() {
  names+=("$1")
  commands+=("$2")
}
add "empty program: libc" "$work/libc"
add "  + libstdc++" "$work/libstdcxx"
add "  + ICU" "$work/icu"
add "  + libcurl-gnutls and its libraries" "$work/curl"
add "  + Xerces-C" "$work/xerces"
add "empty program + libVaultClient" "$work/vaultclient"
[ -z "$other" ] || add "empty program + libVaultClient (other)" "$work/vaultclient-other"
add "vaultclient --version" "$build/tools/vaultclient --version"
[ -z "$other" ] || add "vaultclient --version (other)" "$other/tools/vaultclient --version"
add "curl --version" "curl --version"
add "vaultclient download 1 KiB" "$build/tools/vaultclient download $url $out/a"
[ -z "$other" ] || add "vaultclient download 1 KiB (other)" "$other/tools/vaultclient download $url $out/b"
add "curl -o 1 KiB" "curl -q -s -o $out/c $url"

for c in "${commands[@]}"; do # every command works before it is timed, every download is whole
  rm -f "$out"/a "$out"/b "$out"/c
  $c >/dev/null || {
    echo "fails: $c" >&2
    exit 1
  }
  for f in "$out"/a "$out"/b "$out"/c; do
    [ ! -e "$f" ] || cmp "$f" "$www/1k" || {
      echo "wrong download: $c" >&2
      exit 1
    }
  done
done

n=${#commands[@]}
for r in $(seq "$rounds"); do
  order=$(seq 0 $((n - 1)))
  [ $((r % 2)) -eq 1 ] || order=$(seq $((n - 1)) -1 0)
  for i in $order; do
    # the downloads write a new file each run: the old one goes first, untimed
    hyperfine -N --style none --warmup 2 --runs "$runs" --prepare "rm -f $out/a $out/b $out/c" \
      --export-json "$work/r$r-$i.json" "${commands[$i]}" >/dev/null 2>&1
  done
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds x $runs runs, interleaved"
NAMES=$(printf '%s\n' "${names[@]}") python3 - "$work" "$rounds" "$n" <<'EOF'
import json, os, statistics, sys
work, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = os.environ["NAMES"].split("\n")
# the time of each run in ms, per command and round
ms = [[[t * 1000 for t in json.load(open(f"{work}/r{r}-{i}.json"))["results"][0]["times"]]
       for r in range(1, rounds + 1)] for i in range(n)]
refs = {"vaultclient --version": "curl --version", "vaultclient download": "curl -o 1 KiB"}
print("| what | median ms | min-max ms | curl's time / this, paired by round: median (min-max) |")
print("|---|---|---|---|")
for i in range(n):
    all_ms = [t for r in ms[i] for t in r]
    ratio = ""
    ref = next((v for k, v in refs.items() if names[i].startswith(k)), None)
    if ref in names:
        j = names.index(ref)
        per_round = [statistics.median(ms[j][r]) / statistics.median(ms[i][r]) for r in range(rounds)]
        ratio = f"{statistics.median(per_round):.2f} ({min(per_round):.2f}-{max(per_round):.2f})"
    print(f"| {names[i]} | {statistics.median(all_ms):.2f} | {min(all_ms):.2f}-{max(all_ms):.2f} | {ratio} |")
EOF
