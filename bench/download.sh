#!/usr/bin/env bash
# Downloads side by side, as whole processes against one local nginx: `vaultclient download` with
# one connection and with --connections N, `curl -o`, `wget -O` and `aria2c -xN -sN`. The tools
# run interleaved, round by round, the order reversed every other round; every result is compared
# with the content, and each row gives the median wall time, its spread (min-max), the rate, the
# speed against curl, the median CPU time (user + system of the tool's process) and its peak RSS.
#
#   bench/download.sh BUILD_DIR [ROUNDS]     ROUNDS of cases a, b, h, e and s (default 7)
#
# Settings (environment variables):
#   CASES="a b h c d e s t"  the cases to run:
#     a  SIZE_MIB (1024) MiB over loopback; with the row `curl -o X && sync -d X && sync DIR`,
#        curl with the durability of `vaultclient download` (the file's data and its folder)
#     b  SIZE_MIB MiB through nginx's stream proxy, each TCP connection limited to RATE
#        (100000000) bytes/s with proxy_download_rate
#     h  case b over HTTPS with HTTP/2 offered by nginx (a certificate authority of the run's
#        own, given to every tool), so that a client that multiplexes its ranges over one
#        connection meets the per-connection limit once; needs openssl
#     c  DELAY_MIB (256) MiB over a link with DELAY_MS (20) ms of delay each way: two network
#        namespaces joined by vde_switch and wirefilter (needs root; skipped, saying why, without);
#        C_ROUNDS (15, at least ROUNDS) rounds: the link's own processes make it noisy
#     d  documents of each of SMALL_SIZES ("1K 64K 1M") bytes, SMALL_ROUNDS (31) rounds, written
#        into memory (MEM_DIR) and into OUT_DIR, the latter with curl's synced row beside
#     e  LIST_COUNT (200) documents of LIST_KIB (64) KiB from a list, PARALLEL (8) at once,
#        into OUT_DIR and into MEM_DIR; wget takes the list one by one
#     s  TRICKLE_MIB (256) MiB from bench_trickle_server with CONNECTIONS connections, one
#        request (the second one: the first range after the first block) answered at
#        TRICKLE_RATE (2000) bytes/s, against the same server with every answer at full speed;
#        a run is cut after TRICKLE_LIMIT (300) s
#     t  where a download of one T_SIZE (1K) document goes, phase by phase, `vaultclient download`
#        against `curl -o`: SMALL_ROUNDS runs under strace --seccomp-bpf (which stops only at the
#        traced calls) and as many untraced; the process start alone (`--version`), the loading
#        of the shared libraries alone (LD_TRACE_LOADED_OBJECTS=1) and with every symbol bound at
#        start (LD_BIND_NOW=1); needs strace
#   CONNECTIONS (4)    connections of `vaultclient download --connections` and of aria2c -x/-s
#   OUT_DIR            where the downloads are written (default: the work folder, under TMPDIR)
#   MEM_DIR            the file system in memory of cases d and e (default /dev/shm)
#   NGINX_WORKERS (4)  nginx worker processes
#
# A quick try (under two minutes): CASES="a d" SIZE_MIB=256 SMALL_ROUNDS=7 bench/download.sh build-release 3
# Rows of options the tool does not have yet (its `download --help` tells) say "n/a".
set -euo pipefail

build=${1:?usage: bench/download.sh BUILD_DIR [ROUNDS]}
rounds=${2:-7}
cases=${CASES:-a b h c d e s t}
size_mib=${SIZE_MIB:-1024}
delay_mib=${DELAY_MIB:-256}
delay_ms=${DELAY_MS:-20}
c_rounds=${C_ROUNDS:-15}
[ "$c_rounds" -ge "$rounds" ] || c_rounds=$rounds
rate=${RATE:-100000000}
small_sizes=${SMALL_SIZES:-1K 64K 1M}
small_rounds=${SMALL_ROUNDS:-31}
t_size=${T_SIZE:-1K}
list_count=${LIST_COUNT:-200}
list_kib=${LIST_KIB:-64}
parallel=${PARALLEL:-8}
conns=${CONNECTIONS:-4}
workers=${NGINX_WORKERS:-4}
trickle_mib=${TRICKLE_MIB:-256}
trickle_rate=${TRICKLE_RATE:-2000}
trickle_limit=${TRICKLE_LIMIT:-300}
here=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$build" && pwd)/tools/vaultclient
[ -x "$tool" ] || {
  echo "no $tool: build first (./run.sh bench builds build-release)" >&2
  exit 2
}
for t in nginx curl wget aria2c cmp cksum; do
  command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] || {
    echo "$t is missing (bash cmake/bootstrap.sh bench installs it)" >&2
    exit 2
  }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/vaultclient-download-XXXXXX")
chmod 755 "$work" # nginx's workers may run as another user
if [ -n "${OUT_DIR:-}" ]; then
  mkdir -p "$OUT_DIR"
  out=$(mktemp -d "$(cd "$OUT_DIR" && pwd)/vaultclient-download-XXXXXX")
else
  out="$work/out"
  mkdir -p "$out"
fi
mem=""
if has_mem=$(cd "${MEM_DIR:-/dev/shm}" 2>/dev/null && pwd); then
  mem=$(mktemp -d "$has_mem/vaultclient-download-XXXXXX")
fi
dest=$out     # where the current case's downloads go: $out, or $mem
pids=()       # processes started here, ended on exit
namespaces=() # network namespaces made here, deleted on exit
status=0

# shellcheck disable=SC2317 # run by the traps
cleanup() {
  trap - EXIT INT TERM
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do
    # what still runs in the namespace was started in it by this script
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work" "$out" ${mem:+"$mem"}
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# The timer: the build's bench_timed_run, or the same source compiled here.
timer="$build/bench/bench_timed_run"
if [ ! -x "$timer" ]; then
  timer="$work/timed_run"
  c++ -std=c++17 -O2 -o "$timer" "$here/timed_run.cpp"
fi

help=$("$tool" download --help 2>&1 || true)
has_connections=0 has_parallel=0
grep -q -- --connections <<<"$help" && has_connections=1
grep -q -- --parallel <<<"$help" && has_parallel=1

# ---- the machine and the contents
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
vpcl=no
grep -q -w vpclmulqdq /proc/cpuinfo && vpcl=yes
echo "machine: $(nproc) cores, $model, $(uname -sr), vpclmulqdq: $vpcl"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes figures noisy)"
echo "tools: $("$tool" --version | head -1); $(curl --version | head -1 | cut -d' ' -f1-2);" \
  "$(wget --version | head -1 | cut -d' ' -f1-3); $(aria2c --version | head -1)"
OUT_DIR_SHOWN="$(df --output=fstype "$out" 2>/dev/null | tail -1) ($out)"
MEM_DIR_SHOWN="$([ -z "$mem" ] || df --output=fstype "$mem" 2>/dev/null | tail -1)"
echo "downloads into: $OUT_DIR_SHOWN${mem:+ and $mem}; rounds: $rounds (small documents: $small_rounds); medians, interleaved"

www="$work/www"
mkdir -p "$www"
n_rounds() { if [ "$1" = 1 ]; then echo "1 round"; else echo "$1 rounds"; fi; }
has_case() { [[ " $cases " == *" $1 "* ]]; }
bytes_of() { # 1K / 64K / 1M / 123 -> bytes
  local v=$1
  case "$v" in
    *K) echo $((${v%K} << 10)) ;;
    *M) echo $((${v%M} << 20)) ;;
    *G) echo $((${v%G} << 30)) ;;
    *) echo "$v" ;;
  esac
}
if has_case a || has_case b || has_case h; then head -c $((size_mib << 20)) /dev/urandom >"$www/big"; fi
if has_case c; then head -c $((delay_mib << 20)) /dev/urandom >"$www/delay"; fi
if has_case s; then head -c $((trickle_mib << 20)) /dev/urandom >"$www/trickle"; fi
if has_case d || has_case t; then
  for s in $small_sizes $t_size; do
    [ -f "$www/small-$s" ] || head -c "$(bytes_of "$s")" /dev/urandom >"$www/small-$s"
  done
fi
if has_case e; then
  mkdir -p "$www/list"
  for i in $(seq -w 1 "$list_count"); do head -c $((list_kib << 10)) /dev/urandom >"$www/list/d$i"; done
  list_sum=$(cat "$www/list"/d* | cksum)
fi
chmod -R a+rX "$www"
cat "$www"/* >/dev/null 2>&1 || true # into the page cache

# ---- nginx: its own prefix, configuration and logs in the work folder
# start_nginx NAME HTTP_ADDRESS [STREAM_ADDRESS] [NETNS]: the http server of $www on HTTP_ADDRESS
# and, with STREAM_ADDRESS, the rate-limited stream proxy in front of it; sets nginx_pid.
start_nginx() {
  local http=$2 stream=${3:-} ns=${4:-} dir="$work/nginx-$1" module=""
  mkdir -p "$dir/temp"
  if [ -n "$stream" ]; then
    module=$(dpkg -L libnginx-mod-stream 2>/dev/null | grep '/ngx_stream_module\.so$' | head -1)
    [ -n "$module" ] || module=/usr/lib/nginx/modules/ngx_stream_module.so
    [ -f "$module" ] || return 1
  fi
  {
    [ -z "$module" ] || echo "load_module $module;"
    cat <<EOF
daemon off;
worker_processes $workers;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  default_type application/octet-stream;
  server {
    listen $http;
    root $www;
  }
}
EOF
    if [ -n "$stream" ]; then
      cat <<EOF
stream {
  server {
    listen $stream;
    proxy_pass $http;
    proxy_download_rate $rate;
  }
}
EOF
    fi
  } >"$dir/nginx.conf"
  local run=()
  [ -z "$ns" ] || run=(ip netns exec "$ns")
  "${run[@]}" "$nginx" -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" </dev/null &
  nginx_pid=$!
  pids+=("$nginx_pid")
  local i
  for i in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || return 1
    if answers "$http" "${run[@]}" && { [ -z "$stream" ] || answers "$stream" "${run[@]}"; }; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

answers() { # ADDRESS [PREFIX...]: an HTTP server answers there
  local address=$1
  shift
  [ "$("$@" curl -q -s -o /dev/null -w '%{http_code}' --max-time 1 "http://$address/" 2>/dev/null)" != 000 ]
}

# start_local: nginx on 127.0.0.1 at free ports, with the stream proxy when its module is there;
# sets http_addr, stream_addr and b_ok
start_local() {
  local attempt p
  for attempt in 1 2 3 4 5; do
    p=$((20000 + RANDOM % 40000))
    http_addr="127.0.0.1:$p" stream_addr="127.0.0.1:$((p + 1))" b_ok=1
    start_nginx "local$attempt" "$http_addr" "$stream_addr" && return 0
    kill "$nginx_pid" 2>/dev/null || true
    b_ok=0
    start_nginx "plain$attempt" "$http_addr" && return 0
    kill "$nginx_pid" 2>/dev/null || true
  done
  echo "nginx did not start: $(cat "$work"/nginx-*/error.log 2>/dev/null | tail -3)" >&2
  return 1
}

# start_tls: nginx serving $www over HTTPS with HTTP/2 offered, with a certificate of a CA made
# here, and the rate-limited stream proxy in front; sets tls_addr and h_why
start_tls() {
  h_why="openssl is missing"
  command -v openssl >/dev/null 2>&1 || return 1
  local d="$work/tls" module attempt p
  mkdir -p "$d"
  h_why="openssl could not make the certificates"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$d/ca.key" \
    -out "$d/ca.pem" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$d/server.key" \
    -out "$d/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/server.pem" >/dev/null 2>&1 || return 1
  module=$(dpkg -L libnginx-mod-stream 2>/dev/null | grep '/ngx_stream_module\.so$' | head -1)
  [ -n "$module" ] || module=/usr/lib/nginx/modules/ngx_stream_module.so
  h_why="the stream module is missing (libnginx-mod-stream)"
  [ -f "$module" ] || return 1
  for attempt in 1 2 3 4 5; do
    p=$((20000 + RANDOM % 40000))
    local dir="$work/nginx-tls$attempt"
    mkdir -p "$dir/temp"
    cat >"$dir/nginx.conf" <<EOF
load_module $module;
daemon off;
worker_processes $workers;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$p ssl http2;
    ssl_certificate $d/server.pem;
    ssl_certificate_key $d/server.key;
    root $www;
  }
}
stream {
  server {
    listen 127.0.0.1:$((p + 1));
    proxy_pass 127.0.0.1:$p;
    proxy_download_rate $rate;
  }
}
EOF
    "$nginx" -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" </dev/null &
    local pid=$! i
    pids+=("$pid")
    for i in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if curl -q -s -o /dev/null --cacert "$d/ca.pem" --max-time 1 "https://127.0.0.1:$((p + 1))/"; then
        tls_addr="127.0.0.1:$((p + 1))"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  h_why="nginx with TLS did not start: $(cat "$work"/nginx-tls*/error.log 2>/dev/null | tail -3)"
  return 1
}

# start_trickle NAME SLOW_REQUEST: bench_trickle_server of $www/trickle in the background;
# sets trickle_port and trickle_pid
start_trickle() {
  local server="$build/bench/bench_trickle_server" i
  if [ ! -x "$server" ]; then
    server="$work/trickle_server"
    [ -x "$server" ] || c++ -std=c++17 -O2 -pthread -o "$server" "$here/trickle_server.cpp"
  fi
  rm -f "$work/$1.port"
  "$server" "$www/trickle" "$work/$1.port" "$2" "$trickle_rate" &
  trickle_pid=$!
  pids+=("$trickle_pid")
  for i in $(seq 100); do
    if [ -s "$work/$1.port" ]; then
      trickle_port=$(cat "$work/$1.port")
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# ---- measuring
results="$work/results" # KEY TOOL WALL USER SYS RSS_KIB OK
: >"$results"
prefix=() # before the timer: ip netns exec for the delayed link

clear_out() { find "$dest" -mindepth 1 -delete 2>/dev/null || rm -rf "${dest:?}"/*; }

# measure KEY TOOL CHECK COMMAND...: one timed run; CHECK is "file SOURCE TARGET" or "list"
measure() {
  local key=$1 tool_id=$2 check=$3 line ok=1 wall user sys rss code
  shift 3
  clear_out
  # What the run before left unwritten (the tools that do not sync) is written now, untimed, so
  # that no run pays for another's write-back.
  sync
  line=$("${prefix[@]}" "$timer" "$@") || true
  read -r wall user sys rss code <<<"$line"
  [ "${code:-1}" = 0 ] || ok=0
  if [ "$ok" = 1 ]; then
    case "$check" in
      file:*)
        local src=${check#file:} dst
        dst=${src##*|}
        src=${src%%|*}
        cmp -s "$src" "$dst" || ok=0
        ;;
      list)
        [ "$(find "$dest" -maxdepth 1 -type f -name 'd*' | wc -l)" = "$list_count" ] &&
          [ "$(cat "$dest"/d* | cksum)" = "$list_sum" ] || ok=0
        ;;
    esac
  fi
  if [ "$ok" = 0 ]; then
    echo "  $key $tool_id: FAILED (exit ${code:-?}, or the content differs): $*" >&2
    status=1
  fi
  echo "$key $tool_id $wall $user $sys $rss $ok" >>"$results"
}

label() { # TOOL -> the command of a row
  case "$1" in
    vc1) echo 'vaultclient download' ;;
    vcN) echo "vaultclient download --connections $conns" ;;
    curl) echo 'curl -o' ;;
    curlS) echo 'curl -o X && sync -d X && sync DIR' ;;
    wget) echo 'wget -O' ;;
    aria2) echo "aria2c -x$conns -s$conns" ;;
    vcL) echo "vaultclient download -i LIST --parallel $parallel" ;;
    curlL) echo "curl --parallel --parallel-max $parallel -K LIST" ;;
    curlLS) echo "curl --parallel --parallel-max $parallel -K LIST && sync -d FILES && sync DIR" ;;
    aria2L) echo "aria2c -i LIST -j $parallel" ;;
    wgetL) echo 'wget -i LIST (one at a time)' ;;
  esac
}

aria_flags=(--no-conf=true --file-allocation=none --console-log-level=error --summary-interval=0
  --download-result=hide --quiet=true --allow-overwrite=true --auto-file-renaming=false)

# The certificate authority of case h, given to every tool: tls=(VAULTCLIENT CURL WGET ARIA2C)
tls_vc=() tls_curl=() tls_wget=() tls_aria=()

# run_file KEY TOOL URL SOURCE: one download of URL by TOOL, checked against SOURCE
run_file() {
  local key=$1 t=$2 url=$3 src=$4 dst="$dest/got"
  local chk="file:$src|$dst"
  case "$t" in
    vc1)
      if [ "$has_connections" = 1 ]; then
        measure "$key" "$t" "$chk" "$tool" download -q "${tls_vc[@]}" --connections 1 "$url" "$dst"
      else
        measure "$key" "$t" "$chk" "$tool" download -q "${tls_vc[@]}" "$url" "$dst"
      fi
      ;;
    vcN) measure "$key" "$t" "$chk" "$tool" download -q "${tls_vc[@]}" --connections "$conns" "$url" "$dst" ;;
    curl) measure "$key" "$t" "$chk" curl -q -s -f "${tls_curl[@]}" -o "$dst" "$url" ;;
    curlS)
      # shellcheck disable=SC2016 # expanded by the inner shell
      measure "$key" "$t" "$chk" sh -c 'curl -q -s -f -o "$1" "$2" && sync -d "$1" && sync "$3"' \
        sh "$dst" "$url" "$dest"
      ;;
    wget) measure "$key" "$t" "$chk" wget --no-config -q "${tls_wget[@]}" -O "$dst" "$url" ;;
    aria2) measure "$key" "$t" "$chk" aria2c "${aria_flags[@]}" "${tls_aria[@]}" -x"$conns" -s"$conns" -d "$dest" -o got "$url" ;;
  esac
}

file_tools() { # KEY: the tools of the case that run on this machine's tool
  local t=(vc1)
  [ "$has_connections" = 0 ] || t+=(vcN)
  t+=(curl)
  # the synced row where the download is written to a disk and compared with curl
  if [[ $1 == a || ($1 == d* && $1 != dm*) ]]; then t+=(curlS); fi
  t+=(wget aria2)
  echo "${t[@]}"
}

# rounds_of KEY URL SOURCE ROUNDS: the file tools, interleaved, the order reversed every other round
rounds_of() {
  local key=$1 url=$2 src=$3 n=$4 r t order
  read -r -a order <<<"$(file_tools "$key")"
  for r in $(seq "$n"); do
    local this=("${order[@]}")
    if [ $((r % 2)) = 0 ]; then
      local rev=() i
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do rev+=("${order[i]}"); done
      this=("${rev[@]}")
    fi
    for t in "${this[@]}"; do run_file "$key" "$t" "$url" "$src"; done
    printf '.' >&2
  done
  echo >&2
}

# ---- the tables
# stats KEY TOOL: "MEDIAN MIN MAX CPU RSS_MIB FAILS" of the runs (medians of CPU and RSS)
stats() {
  awk -v k="$1" -v t="$2" '
    $1 == k && $2 == t { n++; w[n] = $3; c[n] = $4 + $5; m[n] = $6; if (!$7) f++ }
    function med(a, n,   i, j, x, b) {
      for (i = 1; i <= n; i++) b[i] = a[i]
      for (i = 2; i <= n; i++) { x = b[i]; for (j = i - 1; j > 0 && b[j] > x; j--) b[j + 1] = b[j]; b[j + 1] = x }
      return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
    }
    END {
      if (!n) exit
      lo = w[1]; hi = w[1]
      for (i = 1; i <= n; i++) { if (w[i] < lo) lo = w[i]; if (w[i] > hi) hi = w[i] }
      printf "%.6f %.6f %.6f %.6f %.1f %d\n", med(w, n), lo, hi, med(c, n), med(m, n) / 1024, f
    }' "$results"
}

declare -A median
# table KEY TITLE BYTES REF TOOL...: the markdown table of a case; REF is the curl row
table() {
  local key=$1 title=$2 bytes=$3 ref=$4 t
  shift 4
  local refmed
  refmed=$(stats "$key" "$ref" | cut -d' ' -f1)
  echo
  echo "$title"
  echo
  echo "| tool | median s | spread s (min-max) | MB/s | vs curl | CPU s | peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|"
  for t in "$@"; do
    local s
    s=$(stats "$key" "$t")
    if [ -z "$s" ]; then
      [[ $t != curl*S ]] || continue # the synced rows run where the case has them
      local why="n/a (no --connections)"
      [[ $t != *L ]] || why="n/a (no --parallel)"
      echo "| \`$(label "$t")\` | $why | | | | | |"
      continue
    fi
    read -r med lo hi cpu rss fails <<<"$s"
    median[$key:$t]=$med
    awk -v t="$(label "$t")" -v med="$med" -v lo="$lo" -v hi="$hi" -v cpu="$cpu" -v rss="$rss" \
      -v b="$bytes" -v ref="${refmed:-0}" -v f="$fails" 'BEGIN {
        d = (med < 0.1) ? "%.4f" : "%.3f"
        mbs = b / 1e6 / med
        printf "| `%s` | " d " | " d "-" d " | " (mbs < 10 ? "%.2f" : "%.0f") " | %s | " d " | %.1f |%s\n",
          t, med, lo, hi, mbs, (ref > 0 ? sprintf("%.2fx", ref / med) : "-"), cpu, rss,
          (f ? sprintf(" %d runs FAILED", f) : "")
      }'
  done
}

ratio_of() { # A B: B's median over A's (how many times faster A is), or empty
  local a=${median[$1]:-} b=${median[$2]:-}
  [ -n "$a" ] && [ -n "$b" ] || return 0
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }'
}
verdict() { # RATIO GOAL
  [ -n "$1" ] || {
    echo "n/a"
    return
  }
  awk -v r="$1" -v g="$2" 'BEGIN { print (r + 0 >= g) ? "target met" : "not met" }'
}

# target_line KEY TOOL GOAL TEXT REF...: TOOL against the fastest of REF..., needing GOAL x
target_line() {
  local key=$1 t=$2 goal=$3 text=$4 best="" r
  shift 4
  for r in "$@"; do
    local m=${median[$key:$r]:-}
    [ -n "$m" ] || continue
    if [ -z "$best" ] || awk -v a="$m" -v b="${median[$key:$best]}" 'BEGIN { exit !(a < b) }'; then best=$r; fi
  done
  local ratio=""
  [ -z "$best" ] || ratio=$(ratio_of "$key:$t" "$key:$best")
  if [ -z "${median[$key:$t]:-}" ]; then
    local why="no --connections"
    [[ $t != *L ]] || why="no --parallel"
    echo "- target $text: \`$(label "$t")\`: n/a ($why)"
    return
  fi
  if [ -z "$ratio" ]; then
    echo "- target $text: \`$(label "$t")\`: n/a (no reference ran)"
    return
  fi
  echo "- target $text: \`$(label "$t")\` ${ratio}x \`$(label "$best")\`: $(verdict "$ratio" "$goal")"
}

# ---- case (c): the delayed link
# Two namespaces, each with a vde_switch hub owning a tap; wirefilter joins the two hubs and
# delays every frame. The switches read commands on standard input and end at its end: they
# read a FIFO that this script holds open.
link_up() {
  link_why="not root"
  [ "$(id -u)" = 0 ] || return 1
  local c
  for c in ip vde_switch wirefilter; do
    link_why="$c is missing (bash cmake/bootstrap.sh bench installs it)"
    command -v "$c" >/dev/null 2>&1 || return 1
  done
  link_why="no /dev/net/tun"
  [ -c /dev/net/tun ] || return 1
  local tag="vcb$$" cli srv
  cli="$tag-c" srv="$tag-s"
  link_why="ip netns add failed"
  ip netns add "$cli" 2>/dev/null || return 1
  namespaces+=("$cli")
  ip netns add "$srv" 2>/dev/null || return 1
  namespaces+=("$srv")
  mkfifo "$work/hold"
  exec 7<>"$work/hold"
  ip netns exec "$cli" vde_switch --hub --tap "${tag}a" --sock "$work/sw-c" <"$work/hold" >"$work/sw-c.log" 2>&1 &
  pids+=($!)
  ip netns exec "$srv" vde_switch --hub --tap "${tag}b" --sock "$work/sw-s" <"$work/hold" >"$work/sw-s.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 50); do
    [ -S "$work/sw-c/ctl" ] && [ -S "$work/sw-s/ctl" ] && break
    sleep 0.1
  done
  link_why="vde_switch did not start: $(cat "$work"/sw-*.log)"
  [ -S "$work/sw-c/ctl" ] && [ -S "$work/sw-s/ctl" ] || return 1
  wirefilter -v "$work/sw-c:$work/sw-s" -d "$delay_ms" <"$work/hold" >"$work/wf.log" 2>&1 &
  pids+=($!)
  link_why="the taps could not be set up"
  ip netns exec "$cli" sh -c "ip link set lo up && ip addr add 10.77.0.1/24 dev ${tag}a && ip link set ${tag}a up" || return 1
  ip netns exec "$srv" sh -c "ip link set lo up && ip addr add 10.77.0.2/24 dev ${tag}b && ip link set ${tag}b up" || return 1
  link_ns=$cli
  if ! start_nginx delayed 10.77.0.2:8080 "" "$srv"; then
    link_why="nginx in the namespace did not start: $(tail -3 "$work/nginx-delayed/error.log" 2>/dev/null)"
    return 1
  fi
}

# ---- the cases
if has_case a || has_case b || has_case d || has_case e || has_case t; then
  start_local || exit 1
fi

if has_case a; then
  echo "(a) ${size_mib} MiB over loopback" >&2
  rounds_of a "http://$http_addr/big" "$www/big" "$rounds"
fi
if has_case b; then
  if [ "${b_ok:-0}" = 1 ]; then
    echo "(b) ${size_mib} MiB, each connection limited to $rate bytes/s" >&2
    rounds_of b "http://$stream_addr/big" "$www/big" "$rounds"
  else
    echo "(b) skipped: the stream proxy did not start (libnginx-mod-stream)" >&2
  fi
fi
h_skip=""
if has_case h; then
  echo "(h) ${size_mib} MiB over HTTPS (HTTP/2 offered), each connection limited to $rate bytes/s" >&2
  if start_tls; then
    tls_vc=(--cacert "$work/tls/ca.pem") tls_curl=(--cacert "$work/tls/ca.pem")
    tls_wget=(--ca-certificate="$work/tls/ca.pem") tls_aria=(--ca-certificate="$work/tls/ca.pem")
    rounds_of h "https://$tls_addr/big" "$www/big" "$rounds"
    tls_vc=() tls_curl=() tls_wget=() tls_aria=()
  else
    h_skip="skipped: $h_why"
    echo "(h) $h_skip" >&2
  fi
fi
c_skip=""
if has_case c; then
  echo "(c) ${delay_mib} MiB over a link with ${delay_ms} ms each way" >&2
  if link_up; then
    prefix=(ip netns exec "$link_ns")
    rounds_of c "http://10.77.0.2:8080/delay" "$www/delay" "$c_rounds"
    prefix=()
  else
    c_skip="skipped: cannot make the delayed link: $link_why"
    echo "(c) $c_skip" >&2
  fi
fi
if has_case d; then
  for s in $small_sizes; do
    if [ -n "$mem" ]; then
      echo "(d) documents of $s into memory ($mem)" >&2
      dest=$mem
      rounds_of "dm$s" "http://$http_addr/small-$s" "$www/small-$s" "$small_rounds"
      dest=$out
    fi
    echo "(d) documents of $s into $out" >&2
    rounds_of "d$s" "http://$http_addr/small-$s" "$www/small-$s" "$small_rounds"
  done
fi
# list_rounds KEY DIR: case e's tools writing into DIR, interleaved
list_rounds() {
  local key=$1 r t i f n u
  dest=$2
  : >"$work/list-vc" && : >"$work/list-curl" && : >"$work/list-aria" && : >"$work/list-wget"
  local files=()
  for f in "$www/list"/d*; do
    n=${f##*/} u="http://$http_addr/list/${f##*/}"
    echo "$u $dest/$n" >>"$work/list-vc"
    printf 'url = "%s"\noutput = "%s"\n' "$u" "$dest/$n" >>"$work/list-curl"
    printf '%s\n  out=%s\n' "$u" "$n" >>"$work/list-aria"
    echo "$u" >>"$work/list-wget"
    files+=("$dest/$n")
  done
  printf '%s\n' "${files[@]}" >"$work/list-files"
  local order=()
  [ "$has_parallel" = 0 ] || order+=(vcL)
  order+=(curlL)
  [ "$dest" = "$mem" ] || order+=(curlLS)
  order+=(aria2L wgetL)
  for r in $(seq "$rounds"); do
    local this=("${order[@]}")
    if [ $((r % 2)) = 0 ]; then
      this=()
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do this+=("${order[i]}"); done
    fi
    for t in "${this[@]}"; do
      case "$t" in
        vcL) measure "$key" vcL list "$tool" download -q -i "$work/list-vc" --parallel "$parallel" ;;
        curlL) measure "$key" curlL list curl -q -s -f --parallel --parallel-max "$parallel" -K "$work/list-curl" ;;
        curlLS)
          # shellcheck disable=SC2016 # expanded by the inner shell
          measure "$key" curlLS list sh -c 'curl -q -s -f --parallel --parallel-max "$1" -K "$2" &&
            xargs -d "\n" sync -d <"$3" && sync "$4"' sh "$parallel" "$work/list-curl" "$work/list-files" "$dest"
          ;;
        aria2L) measure "$key" aria2L list aria2c "${aria_flags[@]}" -i "$work/list-aria" -j "$parallel" -d "$dest" ;;
        wgetL) measure "$key" wgetL list wget --no-config -q -nd -P "$dest" -i "$work/list-wget" ;;
      esac
    done
    printf '.' >&2
  done
  echo >&2
  dest=$out
}
if has_case e; then
  echo "(e) $list_count documents of $list_kib KiB from a list, $parallel at once, into $out" >&2
  list_rounds e "$out"
  if [ -n "$mem" ]; then
    echo "(e) the same into memory ($mem)" >&2
    list_rounds em "$mem"
  fi
fi
s_skip=""
if has_case s; then
  echo "(s) $trickle_mib MiB, $conns connections, one answer at $trickle_rate bytes/s" >&2
  if [ "$has_connections" = 0 ]; then
    s_skip="skipped: no --connections"
  elif start_trickle trickle-fast 0; then
    fast_port=$trickle_port
    for r in $(seq "$rounds"); do
      for which in $([ $((r % 2)) = 1 ] && echo "fast slow" || echo "slow fast"); do
        port=$fast_port
        # the slow server counts requests from its start: a new one for each run
        if [ "$which" = slow ]; then
          start_trickle "trickle-slow$r-$RANDOM" 2 || { s_skip="skipped: bench_trickle_server did not start"; break 2; }
          port=$trickle_port
        fi
        measure "s-$which" vcN "file:$www/trickle|$out/got" timeout "$trickle_limit" "$tool" download -q \
          --connections "$conns" "http://127.0.0.1:$port/trickle" "$out/got"
        if [ "$which" = slow ]; then
          kill "$trickle_pid" 2>/dev/null || true
          start_trickle "trickle-slow$r-$RANDOM" 2 || { s_skip="skipped: bench_trickle_server did not start"; break 2; }
          port=$trickle_port
        fi
        measure "s-$which" aria2 "file:$www/trickle|$out/got" timeout "$trickle_limit" aria2c "${aria_flags[@]}" \
          -x"$conns" -s"$conns" -d "$out" -o got "http://127.0.0.1:$port/trickle"
        if [ "$which" = slow ]; then kill "$trickle_pid" 2>/dev/null || true; fi
      done
      printf '.' >&2
    done
    echo >&2
  else
    s_skip="skipped: bench_trickle_server did not start"
  fi
  [ -z "$s_skip" ] || echo "(s) $s_skip" >&2
fi

# (t): one strace'd run of COMMAND; appends "t-PHASE TOOL MS 0 0 0 1" lines to the results
trace_phases() { # TOOL COMMAND...
  local t=$1
  shift
  clear_out
  strace -f --seccomp-bpf -ttt -T -o "$work/strace" \
    -e trace=execve,socket,connect,sendto,recvfrom,write,pwrite64,fdatasync,fsync,rename,exit_group \
    "$@" >/dev/null 2>&1 || true
  awk -v t="$t" '
    function dur(   d) { d = $NF; gsub(/[<>]/, "", d); return d + 0 }
    $3 ~ /^execve\(/ && !t0 { t0 = $2 }
    $3 ~ /^socket\(AF_INET/ && !ts { ts = $2 }
    $3 ~ /^sendto\(/ { if (!tq) tq = $2; if ($0 ~ /"(GET|HEAD) /) req++ }
    $3 ~ /^recvfrom\(/ && $0 ~ /\) = [1-9]/ { if (!tf) tf = $2 }
    $3 ~ /^p?write(64)?\(/ && $0 !~ /^[0-9]+ +[0-9.]+ write\(2,/ { tw = $2 }
    $3 ~ /^f(data)?sync\(/ { sy += dur() }
    $3 ~ /^exit_group\(/ { te = $2 }
    $3 == "+++" && $4 == "exited" { tx = $2 }
    END {
      ms = 1000
      printf "t-start %s %.3f 0 0 0 1\n", t, (ts - t0) * ms
      printf "t-connect %s %.3f 0 0 0 1\n", t, (tq - ts) * ms
      printf "t-wait %s %.3f 0 0 0 1\n", t, (tf - tq) * ms
      printf "t-body %s %.3f 0 0 0 1\n", t, (tw - tf) * ms
      printf "t-finish %s %.3f 0 0 0 1\n", t, (te - tw) * ms
      printf "t-sync %s %.3f 0 0 0 1\n", t, sy * ms
      printf "t-exit %s %.3f 0 0 0 1\n", t, (tx - te) * ms
      printf "t-traced %s %.3f 0 0 0 1\n", t, (tx - t0) * ms
      printf "t-requests %s %d 0 0 0 1\n", t, req
    }' "$work/strace" >>"$results"
}
t_skip=""
if has_case t; then
  echo "(t) where a download of $t_size goes, $(n_rounds "$small_rounds")" >&2
  if ! command -v strace >/dev/null 2>&1; then
    t_skip="skipped: strace is missing (bash cmake/bootstrap.sh bench installs it)"
    echo "(t) $t_skip" >&2
  else
    t_url="http://$http_addr/small-$t_size"
    for r in $(seq "$small_rounds"); do
      measure t-true true none true
      measure t-true env none env true
      measure t-version vc1 none "$tool" --version
      measure t-version curl none curl --version
      measure t-load vc1 none env LD_TRACE_LOADED_OBJECTS=1 "$tool"
      measure t-load curl none env LD_TRACE_LOADED_OBJECTS=1 "$(command -v curl)"
      measure t-bindnow vc1 none env LD_BIND_NOW=1 "$tool" --version
      measure t-bindnow curl none env LD_BIND_NOW=1 curl --version
      run_file t-whole vc1 "$t_url" "$www/small-$t_size"
      run_file t-whole curl "$t_url" "$www/small-$t_size"
      trace_phases vc1 "$tool" download -q "$t_url" "$out/got"
      trace_phases curl curl -q -s -f -o "$out/got" "$t_url"
      printf '.' >&2
    done
    echo >&2
    t_libs_vc=$(ldd "$tool" | grep -c '=>' || true)
    t_libs_curl=$(ldd "$(command -v curl)" | grep -c '=>' || true)
  fi
fi

echo
echo "Medians of interleaved rounds; \"vs curl\" is curl's median time over the row's (above 1: faster"
echo "than curl); CPU is user + system time of the tool's process; MB/s are 10^6 bytes a second."
all=(vc1 vcN curl curlS wget aria2)
if has_case a; then
  table a "(a) $size_mib MiB over loopback, $(n_rounds "$rounds")" $((size_mib << 20)) curl "${all[@]}"
  echo
  target_line a vc1 1.6 "(a) >= 1.6x curl with the file synced" curlS
  target_line a vcN 1.6 "(a) >= 1.6x curl with the file synced" curlS
fi
if has_case b; then
  if [ "${b_ok:-0}" = 1 ]; then
    table b "(b) $size_mib MiB, each TCP connection limited to $rate bytes/s (stream proxy), $(n_rounds "$rounds")" \
      $((size_mib << 20)) curl "${all[@]}"
    echo
    target_line b vcN 3.5 "(b) >= 3.5x curl" curl
    target_line b vcN 1.1 "(b) >= 1.1x aria2c at $conns connections" aria2
    target_line b vc1 3.5 "(b) >= 3.5x curl" curl
  else
    printf '\n(b) skipped: the stream proxy did not start (is libnginx-mod-stream installed?)\n'
  fi
fi
if has_case h; then
  if [ -z "$h_skip" ]; then
    table h "(h) $size_mib MiB over HTTPS (HTTP/2 offered), each TCP connection limited to $rate bytes/s, $(n_rounds "$rounds")" \
      $((size_mib << 20)) curl "${all[@]}"
    echo
    target_line h vcN 1.1 "(h) >= 1.1x aria2c at $conns connections" aria2
  else
    printf '\n(h) %s\n' "$h_skip"
  fi
fi
if has_case c; then
  if [ -z "$c_skip" ]; then
    table c "(c) $delay_mib MiB over a link with $delay_ms ms each way (vde_switch + wirefilter), $(n_rounds "$c_rounds")" \
      $((delay_mib << 20)) curl "${all[@]}"
    echo
    echo "- (c) is bound by the link's own processes: information, no target"
  else
    printf '\n(c) %s\n' "$c_skip"
  fi
fi
if has_case d; then
  for s in $small_sizes; do
    [ -z "$mem" ] || table "dm$s" "(d) a document of $s into memory ($MEM_DIR_SHOWN), $(n_rounds "$small_rounds")" \
      "$(bytes_of "$s")" curl "${all[@]}"
    table "d$s" "(d) a document of $s into $OUT_DIR_SHOWN, $(n_rounds "$small_rounds")" "$(bytes_of "$s")" curl "${all[@]}"
  done
  echo
  for s in $small_sizes; do
    [ -z "$mem" ] || target_line "dm$s" vc1 1.0 "(d) $s into memory >= curl" curl
    target_line "d$s" vc1 1.2 "(d) $s on disk >= 1.2x curl with the same syncs" curlS
  done
fi
if has_case e; then
  table e "(e) $list_count documents of $list_kib KiB from a list into $OUT_DIR_SHOWN, $(n_rounds "$rounds")" \
    $((list_count * list_kib << 10)) curlL vcL curlL curlLS aria2L wgetL
  [ -z "$mem" ] || table em "(e) the same into memory ($MEM_DIR_SHOWN), $(n_rounds "$rounds")" \
    $((list_count * list_kib << 10)) curlL vcL curlL aria2L wgetL
  echo
  target_line e vcL 1.0 "(e) on disk >= the faster of curl and aria2c" curlL aria2L
  [ -z "$mem" ] || target_line em vcL 1.0 "(e) into memory >= the faster of curl and aria2c" curlL aria2L
fi
if has_case s; then
  if [ -z "$s_skip" ]; then
    echo
    echo "(s) $trickle_mib MiB with $conns connections: every answer at full speed (fast), and one of"
    echo "them at $trickle_rate bytes/s (slow); medians of $(n_rounds "$rounds"), each run cut after $trickle_limit s"
    echo
    echo "| tool | fast: median s | slow: median s | spread s (min-max) | slow / fast |"
    echo "|---|---|---|---|---|"
    for t in vcN aria2; do
      f=$(stats s-fast "$t") sl=$(stats s-slow "$t")
      [ -n "$f" ] && [ -n "$sl" ] || continue
      read -r fm _ _ _ _ _ <<<"$f"
      read -r sm slo shi _ _ sfails <<<"$sl"
      median[s-fast:$t]=$fm median[s-slow:$t]=$sm
      awk -v t="$(label "$t")" -v f="$fm" -v s="$sm" -v lo="$slo" -v hi="$shi" -v n="$sfails" 'BEGIN {
        printf "| `%s` | %.3f | %.3f | %.3f-%.3f | %.2fx%s |\n", t, f, s, lo, hi, s / f, (n ? sprintf(" (%d runs FAILED)", n) : "")
      }'
    done
    echo
    if [ -n "${median[s-slow:vcN]:-}" ]; then
      awk -v s="${median[s-slow:vcN]}" -v f="${median[s-fast:vcN]}" 'BEGIN {
        printf "- target (s) the slow case within 1.5x of the fast one: %.2fx: %s\n", s / f, (s / f <= 1.5) ? "target met" : "not met"
      }'
    fi
  else
    printf '\n(s) %s\n' "$s_skip"
  fi
fi
if has_case t; then
  if [ -z "$t_skip" ]; then
    echo
    echo "(t) where a download of $t_size goes (ms, medians of $small_rounds runs of each;" \
      "the phases from runs under strace --seccomp-bpf)"
    echo
    echo "| phase | \`vaultclient download\` | \`curl -o\` |"
    echo "|---|---|---|"
    t_row() { # TEXT KEY [FIELD]: the medians of vaultclient's and curl's rows, in ms
      local a b
      a=$(stats "$2" vc1 | cut -d' ' -f1)
      b=$(stats "$2" curl | cut -d' ' -f1)
      awk -v t="$1" -v a="${a:-0}" -v b="${b:-0}" -v k="${3:-1}" 'BEGIN { printf "| %s | %.2f | %.2f |\n", t, a * k, b * k }'
    }
    t_row "whole process, untraced" t-whole 1000
    t_row "the process start alone: \`--version\`, untraced" t-version 1000
    local_ms() { stats t-true "$1" | awk '{ printf "%.2f", $1 * 1000 }'; }
    echo "| \`true\`, a process that does nothing (the same for both) | $(local_ms true) | $(local_ms true) |"
    echo "| \`env true\` (the same for both) | $(local_ms env) | $(local_ms env) |"
    t_row "\`env LD_TRACE_LOADED_OBJECTS=1 TOOL\`: the shared libraries mapped, nothing relocated or run" t-load 1000
    t_row "\`env LD_BIND_NOW=1 TOOL --version\`: every symbol bound at start" t-bindnow 1000
    t_row "exec to the first socket (loading, relocation, initialisation, arguments)" t-start
    t_row "socket to the request sent (connect)" t-connect
    t_row "request to the answer's first byte" t-wait
    t_row "first byte to the last write" t-body
    t_row "last write to exit_group (sync, rename, clean-up)" t-finish
    t_row "of which fdatasync and fsync" t-sync
    t_row "exit_group to the end of the process (the kernel's teardown)" t-exit
    t_row "all of it, traced" t-traced
    echo "| requests sent | $(stats t-requests vc1 | cut -d' ' -f1 | awk '{ printf "%d", $1 }') | $(stats t-requests curl | cut -d' ' -f1 | awk '{ printf "%d", $1 }') |"
    echo "| shared libraries loaded (ldd) | $t_libs_vc | $t_libs_curl |"
  else
    printf '\n(t) %s\n' "$t_skip"
  fi
fi
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
