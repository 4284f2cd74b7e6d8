#!/usr/bin/env bash
# server-bench.sh - the player's local HTTP server measured side by side with
# nginx, both serving the same files from the same folder on 127.0.0.1.
#
#   (1) full GET of a 1 GiB file (MB/s)
#   (2) random 1 MiB ranges of it over one keep-alive connection (requests/s)
#   (3) wrk on one connection: the player's /state against nginx serving a
#       1 KB static JSON file (requests/s, p99)
#   (4) the idle player's RSS and CPU over IDLE_SECS with a page-like client
#       that polls /state every 2 s on one keep-alive connection
#
# Run by hand (not part of the test suite), from the repository root, after a
# Linux build. The player is the worker binary of the build when it runs as a
# worker (`KovalendraPlayer -worker -no-browser -data-dir X -port P`); with
# DRIVER=1, or when the worker role is not available, a small driver that
# serves the data folder with the same server code is built and used instead.
#
# stdout: 'name: value unit' lines, then a side-by-side table.
# stderr: progress. Raw tool output: $BENCH_DIR/raw.log
#
# Knobs (environment): BENCH_DIR=/tmp/kp-server-bench BUILD=build/linux
#   NGINX_PORT=18180 KP_PORT=18181 RUNS=3 RANGE_REQS=200 WRK_SECS=10 WRK_RUNS=3
#   IDLE_SECS=60 KEEP_FILES=0 DRIVER=0
set -euo pipefail
export LC_ALL=C
umask 022

ROOT=$(cd "$(dirname "$0")/.." && pwd)
W=${BENCH_DIR:-/tmp/kp-server-bench}
BUILD=${BUILD:-build/linux}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD;; esac
NGINX_PORT=${NGINX_PORT:-18180}
KP_PORT=${KP_PORT:-18181}
RUNS=${RUNS:-3}
RANGE_REQS=${RANGE_REQS:-200}
WRK_SECS=${WRK_SECS:-10}
WRK_RUNS=${WRK_RUNS:-3}
IDLE_SECS=${IDLE_SECS:-60}
KEEP_FILES=${KEEP_FILES:-0}
DRIVER=${DRIVER:-0}

DATA=$W/data
VIDEOS=$DATA/videos
BIG=$VIDEOS/big1g.bin
BIG_BYTES=1073741824
MIB=1048576
RAW=$W/raw.log
NGX=$W/nginx
NGINX_PID=""
KP_PID=""

log() { printf '[server-bench] %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
case $W in *[[:space:]]*) die "BENCH_DIR must not contain spaces";; esac

stop_pid() {  # stops one process that this script started, by its pid
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  stop_pid "$KP_PID"; KP_PID=""
  stop_pid "$NGINX_PID"; NGINX_PID=""
  [ "$KEEP_FILES" = 1 ] || rm -f "$BIG"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- packages
PKGS=(nginx wrk curl python3 procps mawk g++ pkg-config)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  log "installing: ${missing[*]}"
  made_policy=0
  # keeps the Debian package from starting the system nginx on port 80
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d; made_policy=1
  fi
  $SUDO apt-get update -q >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  [ "$made_policy" = 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d
fi
export PATH="$PATH:/usr/sbin:/sbin"

# ---------------------------------------------------------------- helpers
stats() {  # numbers on stdin -> "median min max n"
  sort -g | awk '{a[NR]=$1} END {
    if (NR == 0) { print "nan nan nan 0"; exit }
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f %d\n", m, a[1], a[NR], NR }'
}
declare -A FIG
emit() {  # NAME UNIT DECIMALS VALUE... : prints the median, keeps it for the table
  local name=$1 unit=$2 dec=$3; shift 3
  local med min max n
  read -r med min max n < <(printf '%s\n' "$@" | stats)
  printf "%s: %.${dec}f %s\n" "$name" "$med" "$unit"
  [ "$n" -gt 1 ] && printf "%s_min: %.${dec}f %s\n%s_max: %.${dec}f %s\n" "$name" "$min" "$unit" "$name" "$max" "$unit"
  FIG[$name]=$med
  echo "$name ($unit): $*" >>"$RAW"
}
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_http() {  # URL PID
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------- files
mkdir -p "$VIDEOS" "$NGX/tmp"
: >"$RAW"
log "machine: $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'cpu_count: %s cpus\n' "$(nproc)"
printf 'loadavg_start: %s load\n' "$(cut -d' ' -f1 /proc/loadavg)"
if ! [ -f "$BIG" ] || [ "$(stat -c %s "$BIG")" != "$BIG_BYTES" ]; then
  log "writing $BIG (1 GiB from /dev/urandom)"
  head -c "$BIG_BYTES" /dev/urandom >"$BIG.tmp" && mv "$BIG.tmp" "$BIG"
fi
# ~1 KB static JSON, the size of the player's state document with a few items
awk 'BEGIN {
  s = "{\"version\":\"1.3.0\",\"server\":\"https://player.example.com\",\"configured\":true,\"paired\":true,"
  s = s "\"pairing_code\":\"123456\",\"device_id\":\"linux-bench-0a1b2c3d\",\"location_code\":\"P-1\",\"items\":["
  i = 0
  while (length(s) < 980) s = s sprintf("%s{\"id\":%d,\"label\":\"clip %d\",\"src\":\"/media/%d_0123456789ab.mp4\"}", i ? "," : "", i, i, i++)
  print s "]}" }' >"$VIDEOS/status.json"
cat "$BIG" >/dev/null   # page cache, for both servers alike

# ---------------------------------------------------------------- the player
kp_start() {  # starts the player on $KP_PORT serving $DATA; sets KP_PID
  port_busy "$KP_PORT" && die "port $KP_PORT is busy; set KP_PORT"
  "${KP_CMD[@]}" >>"$W/player.out" 2>&1 &
  KP_PID=$!
  wait_http "http://127.0.0.1:$KP_PORT/ping" "$KP_PID" || die "player did not come up: $(tail -3 "$W/player.out")"
}
PLAYER="$BUILD/KovalendraPlayer"
use_worker=0
if [ "$DRIVER" != 1 ] && [ -x "$PLAYER" ]; then
  rm -f "$W/player.out"
  KP_CMD=("$PLAYER" -worker -no-browser -data-dir "$DATA" -port "$KP_PORT")
  "${KP_CMD[@]}" >>"$W/player.out" 2>&1 &
  KP_PID=$!
  if wait_http "http://127.0.0.1:$KP_PORT/ping" "$KP_PID" 2>/dev/null; then use_worker=1; fi
  stop_pid "$KP_PID"; KP_PID=""
fi
if [ "$use_worker" = 0 ]; then
  [ -f "$BUILD/libkovalendra.a" ] || die "no Linux build in $BUILD (build the kovalendra library first)"
  log "building the server driver against $BUILD/libkovalendra.a"
  # the libraries the build links with, as CMake found them
  read -r -a libs < <(sed -n 's/^KP_PC_LDFLAGS:INTERNAL=//p' "$BUILD/CMakeCache.txt" | tr ';' ' ')
  g++ -std=c++20 -O2 -DFMT_HEADER_ONLY -DBOOST_ALL_NO_LIB -DBOOST_ASIO_NO_DEPRECATED \
    -I"$ROOT/src" -I"$BUILD/generated" -isystem "$BUILD/thirdparty-include" \
    "$ROOT/bench/server_driver.cpp" "$BUILD/libkovalendra.a" "${libs[@]}" -lpthread \
    -o "$W/server_driver"
  KP_CMD=("$W/server_driver" "$DATA" "$KP_PORT")
  printf 'player: server_driver (the worker role is not available in %s)\n' "$BUILD"
else
  printf 'player: %s -worker -no-browser\n' "$PLAYER"
fi
: >"$W/player.out"

# ---------------------------------------------------------------- nginx
port_busy "$NGINX_PORT" && die "port $NGINX_PORT is busy; set NGINX_PORT"
cat >"$NGX/nginx.conf" <<EOF
worker_processes 1;
pid $NGX/nginx.pid;
error_log $NGX/error.log warn;
events { worker_connections 1024; }
http {
    types { application/json json; video/mp4 mp4; application/octet-stream bin; }
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    client_body_temp_path $NGX/tmp/body;
    proxy_temp_path $NGX/tmp/proxy;
    fastcgi_temp_path $NGX/tmp/fastcgi;
    uwsgi_temp_path $NGX/tmp/uwsgi;
    scgi_temp_path $NGX/tmp/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        server_name localhost;
        location /media/ { alias $VIDEOS/; }
        location / { root $VIDEOS; }
    }
}
EOF
nginx -q -t -p "$NGX/" -e "$NGX/error.log" -c "$NGX/nginx.conf" || die "nginx config test failed"
nginx -p "$NGX/" -e "$NGX/error.log" -c "$NGX/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_http "http://127.0.0.1:$NGINX_PORT/status.json" "$NGINX_PID" || die "nginx did not come up"
log "nginx $(nginx -v 2>&1 | sed 's/.*\///') pid $NGINX_PID"

kp_start
log "player pid $KP_PID on port $KP_PORT"

# ---------------------------------------------------------------- (1) full GET
full_get() {  # NAME URL
  local v=() code size speed
  for _ in $(seq "$RUNS"); do
    read -r code size speed < <(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}\n' "$2")
    [ "$code" = 200 ] && [ "$size" = "$BIG_BYTES" ] || die "$1: full GET gave $code / $size bytes"
    v+=("$(awk -v s="$speed" 'BEGIN{printf "%.3f", s/1e6}')")
  done
  emit "$1" MB/s 1 "${v[@]}"
}
log "full GET of 1 GiB x$RUNS, nginx then player"
full_get nginx_full_get_1g "http://127.0.0.1:$NGINX_PORT/media/big1g.bin"
full_get player_full_get_1g "http://127.0.0.1:$KP_PORT/media/big1g.bin"

# ---------------------------------------------------------------- (2) ranges
ranges() {  # NAME URL
  local rq=() p99=() conns
  for r in $(seq "$RUNS"); do
    awk -v n="$RANGE_REQS" -v seed=$((1000 + r)) -v max=$((BIG_BYTES - MIB)) -v mib=$MIB -v url="$2" 'BEGIN {
      srand(seed)
      for (i = 0; i < n; i++) {
        s = int(rand() * (max + 1))
        if (i) print "next"
        printf "url = \"%s\"\nrange = \"%d-%d\"\noutput = \"/dev/null\"\n", url, s, s + mib - 1
        print "write-out = \"%{http_code} %{size_download} %{time_total} %{num_connects}\\n\""
      }
    }' >"$W/ranges.cfg"
    curl -s -K "$W/ranges.cfg" >"$W/ranges.out"
    bad=$(awk -v m=$MIB '$1 != 206 || $2 != m' "$W/ranges.out" | wc -l)
    [ "$bad" = 0 ] || die "$1: $bad range responses were not 206 / 1 MiB"
    conns=$(awk '{c += $4} END {print c}' "$W/ranges.out")
    [ "$conns" = 1 ] || log "$1: $conns connections used (expected 1)"
    rq+=("$(awk '{t += $3} END {printf "%.3f", NR / t}' "$W/ranges.out")")
    p99+=("$(awk '{print $3 * 1000}' "$W/ranges.out" | sort -g | awk '{a[NR]=$1} END {i=int(NR*0.99+0.5); if(i>NR)i=NR; print a[i]}')")
  done
  emit "$1_rps" req/s 1 "${rq[@]}"
  emit "$1_lat_p99" ms 3 "${p99[@]}"
}
log "$RANGE_REQS random 1 MiB ranges on one connection x$RUNS"
ranges nginx_range_1m "http://127.0.0.1:$NGINX_PORT/media/big1g.bin"
ranges player_range_1m "http://127.0.0.1:$KP_PORT/media/big1g.bin"

# ---------------------------------------------------------------- (3) small JSON
wrk_run() {  # URL -> "rps p50_ms p99_ms errorflag"
  wrk -t1 -c1 -d"${WRK_SECS}s" --latency "$1" | tee -a "$RAW" | awk '
    function ms(x) { if (x ~ /us$/) return x * 0.001; if (x ~ /ms$/) return x + 0; if (x ~ /s$/) return x * 1000; return x }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { err = 1 }
    END { printf "%s %.4f %.4f %d\n", rps, p50, p99, err }'
}
json_bench() {  # NAME URL
  local q=() a=() b=() x y z e
  for _ in $(seq "$WRK_RUNS"); do
    read -r x y z e < <(wrk_run "$2")
    [ "$e" = 0 ] || die "$1: wrk reported errors or non-2xx responses (see $RAW)"
    q+=("$x"); a+=("$y"); b+=("$z")
  done
  emit "$1_rps" req/s 0 "${q[@]}"
  emit "$1_lat_p50" ms 3 "${a[@]}"
  emit "$1_lat_p99" ms 3 "${b[@]}"
}
log "wrk -t1 -c1 ${WRK_SECS}s x$WRK_RUNS: nginx status.json, player /state"
json_bench nginx_json_c1 "http://127.0.0.1:$NGINX_PORT/status.json"
json_bench player_state_c1 "http://127.0.0.1:$KP_PORT/state"
curl -s "http://127.0.0.1:$KP_PORT/state" >"$W/state.json"
printf 'player_state_bytes: %s bytes\n' "$(stat -c %s "$W/state.json")"

stop_pid "$NGINX_PID"; NGINX_PID=""
stop_pid "$KP_PID"; KP_PID=""

# ---------------------------------------------------------------- (4) idle player
log "idle player: fresh start, page-like poller every 2 s for ${IDLE_SECS}s"
kp_start
sleep 2
cat >"$W/poller.py" <<'EOF'
import http.client, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
end = time.monotonic() + secs
n = 0
while time.monotonic() < end:
    conn.request("GET", "/state")
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
    n += 1
    time.sleep(2)
print(n)
EOF
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
t0=$(ticks_of "$KP_PID"); s0=$(date +%s.%N)
python3 "$W/poller.py" "$KP_PORT" "$IDLE_SECS" >"$W/poller.out" &
POLL=$!
peak=0
while kill -0 "$POLL" 2>/dev/null; do
  r=$(rss_kib "$KP_PID"); [ "$r" -gt "$peak" ] && peak=$r
  sleep 1
done
wait "$POLL" || die "poller failed: $(cat "$W/poller.out")"
t1=$(ticks_of "$KP_PID"); s1=$(date +%s.%N)
end_rss=$(rss_kib "$KP_PID")
printf 'player_idle_polls: %s polls\n' "$(cat "$W/poller.out")"
emit player_idle_rss_end MiB 2 "$(awk -v k="$end_rss" 'BEGIN{print k/1024}')"
emit player_idle_rss_peak MiB 2 "$(awk -v k="$peak" 'BEGIN{print k/1024}')"
emit player_idle_cpu % 3 "$(awk -v t=$((t1 - t0)) -v hz="$hz" -v a="$s0" -v b="$s1" 'BEGIN{printf "%.4f", 100 * t / hz / (b - a)}')"
stop_pid "$KP_PID"; KP_PID=""

# ---------------------------------------------------------------- summary
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
{
  echo
  printf '%-34s %12s %12s %8s  %s\n' "figure" "player" "nginx" "ratio" "target"
  printf '%-34s %12.1f %12.1f %8s  %s\n' "full GET 1 GiB (MB/s)" "${FIG[player_full_get_1g]}" "${FIG[nginx_full_get_1g]}" \
    "$(ratio "${FIG[player_full_get_1g]}" "${FIG[nginx_full_get_1g]}")" ">= 0.80"
  printf '%-34s %12.1f %12.1f %8s  %s\n' "1 MiB ranges, 1 conn (req/s)" "${FIG[player_range_1m_rps]}" "${FIG[nginx_range_1m_rps]}" \
    "$(ratio "${FIG[player_range_1m_rps]}" "${FIG[nginx_range_1m_rps]}")" ">= 0.80"
  printf '%-34s %12.0f %12.0f %8s  %s\n' "/state vs 1 KB file, wrk c1 (req/s)" "${FIG[player_state_c1_rps]}" "${FIG[nginx_json_c1_rps]}" \
    "$(ratio "${FIG[player_state_c1_rps]}" "${FIG[nginx_json_c1_rps]}")" ">= 0.50"
  printf '%-34s %12.3f %12.3f %8s  %s\n' "  p99 (ms)" "${FIG[player_state_c1_lat_p99]}" "${FIG[nginx_json_c1_lat_p99]}" "" "< 1 ms"
  printf '%-34s %12.2f %12s %8s  %s\n' "idle RSS, end of ${IDLE_SECS}s (MiB)" "${FIG[player_idle_rss_end]}" "" "" "< 10 MB"
  printf '%-34s %12.3f %12s %8s  %s\n' "idle CPU (% of one core)" "${FIG[player_idle_cpu]}" "" "" "< 0.5 %"
} | tee -a "$RAW"
printf 'loadavg_end: %s load\n' "$(cut -d' ' -f1 /proc/loadavg)"
log "done; raw numbers in $RAW"
