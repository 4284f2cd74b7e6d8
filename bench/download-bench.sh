#!/usr/bin/env bash
# download-bench.sh - the player's video download measured side by side with
# the curl command line, both fetching the same 1 GiB file from nginx on
# 127.0.0.1.
#
#   (1) download + SHA-256 check: the player's download (resume-capable,
#       size and digest checks, flush and rename) against
#       `curl -o F && sha256sum F` (seconds, MB/s)
#   (2) download alone: the player's download without a digest against
#       `curl -o F` (MB/s), and against `curl -o F && sync F`, which makes
#       the file durable as the player does before its rename
#   (3) SHA-256 of the downloaded file: the player's fileHash against plain
#       libgcrypt over the same file (MB/s)
#   (4) peak RSS growth of the player's process during the download (KiB)
#
# Run by hand (not part of the test suite), from the repository root, after a
# Linux build; nginx must be installed (apt-get install nginx-light or nginx).
# The script starts its own nginx on a high port with its own configuration
# in a temporary folder and stops it at the end.
#
# Knobs (environment): BENCH_DIR=/tmp/kp-download-bench BUILD=build/linux
#   NGINX_PORT=18280 RUNS=3 KEEP_FILES=0
set -euo pipefail
export LC_ALL=C
umask 022

ROOT=$(cd "$(dirname "$0")/.." && pwd)
W=${BENCH_DIR:-/tmp/kp-download-bench}
BUILD=${BUILD:-build/linux}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD;; esac
NGINX_PORT=${NGINX_PORT:-18280}
RUNS=${RUNS:-3}
KEEP_FILES=${KEEP_FILES:-0}

SRC=$W/www/big1g.bin
BIG_BYTES=1073741824
OUT=$W/out
NGX=$W/nginx
NGINX_PID=""

log() { printf '[download-bench] %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
case $W in *[[:space:]]*) die "BENCH_DIR must not contain spaces";; esac
command -v nginx >/dev/null || die "nginx is not installed"

cleanup() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$OUT"
  [ "$KEEP_FILES" = 1 ] || rm -rf "$W/www"
}
trap cleanup EXIT

mkdir -p "$W/www" "$OUT" "$NGX/tmp"
if ! [ -f "$SRC" ] || [ "$(stat -c %s "$SRC")" != "$BIG_BYTES" ]; then
  log "writing $SRC (1 GiB from /dev/urandom)"
  head -c "$BIG_BYTES" /dev/urandom >"$SRC.tmp" && mv "$SRC.tmp" "$SRC"
fi
DIGEST=$(sha256sum "$SRC" | cut -d' ' -f1)

# The driver: the player's library with a small main.
read -r -a libs < <(sed -n 's/^KP_PC_LDFLAGS:INTERNAL=//p' "$BUILD/CMakeCache.txt" | tr ';' ' ')
log "building the download driver against $BUILD/libkovalendra.a"
g++ -std=c++20 -O2 -DFMT_HEADER_ONLY -DBOOST_ALL_NO_LIB -DBOOST_ASIO_NO_DEPRECATED \
  -I"$ROOT/src" -I"$BUILD/generated" -isystem "$BUILD/thirdparty-include" \
  "$ROOT/bench/download_driver.cpp" "$BUILD/libkovalendra.a" "${libs[@]}" -lpthread -o "$W/driver"

cat >"$NGX/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $NGX/nginx.pid;
error_log $NGX/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $NGX/tmp; proxy_temp_path $NGX/tmp; fastcgi_temp_path $NGX/tmp;
  uwsgi_temp_path $NGX/tmp; scgi_temp_path $NGX/tmp;
  sendfile on; tcp_nopush on;
  server { listen 127.0.0.1:$NGINX_PORT; root $W/www; }
}
CONF
nginx -c "$NGX/nginx.conf" -p "$NGX" &
NGINX_PID=$!
URL=http://127.0.0.1:$NGINX_PORT/big1g.bin
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$URL" && break; sleep 0.1; done
cat "$SRC" >/dev/null  # page cache

mbps() { awk -v s="$1" -v b="$BIG_BYTES" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
median() { sort -g | awk '{a[NR]=$1} END { print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2 }'; }
secs() {  # COMMAND...: wall seconds of one run
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
fresh() { rm -f "$OUT"/*; sync; }

declare -a p_full c_full p_get c_get c_sync p_hash r_hash rss
for i in $(seq "$RUNS"); do
  log "run $i of $RUNS"
  fresh; p_full+=("$(secs "$W/driver" get "$URL" "$OUT/p.bin" "$DIGEST")")
  fresh; c_full+=("$(secs sh -c "curl -s -o '$OUT/c.bin' '$URL' && sha256sum '$OUT/c.bin'")")
  fresh; p_get+=("$(secs "$W/driver" get "$URL" "$OUT/p.bin")")
  rss+=("$("$W/driver" get "$URL" "$OUT/q.bin" | sed -n 's/^rss_growth_kib: //p')")
  fresh; c_get+=("$(secs curl -s -o "$OUT/c.bin" "$URL")")
  fresh; c_sync+=("$(secs sh -c "curl -s -o '$OUT/c.bin' '$URL' && sync '$OUT/c.bin'")")
  p_hash+=("$(secs "$W/driver" hash "$SRC")")
  r_hash+=("$(secs "$W/driver" rawhash "$SRC")")
done

m() { printf '%s\n' "$@" | median; }
PF=$(m "${p_full[@]}"); CF=$(m "${c_full[@]}"); PG=$(m "${p_get[@]}"); CG=$(m "${c_get[@]}")
CS=$(m "${c_sync[@]}"); PH=$(m "${p_hash[@]}"); RH=$(m "${r_hash[@]}"); RSS=$(m "${rss[@]}")
printf 'player_download_and_check_s: %s\ncurl_and_sha256sum_s: %s\n' "$PF" "$CF"
printf 'player_download_MBps: %s\ncurl_o_MBps: %s\ncurl_o_sync_MBps: %s\n' "$(mbps "$PG")" "$(mbps "$CG")" "$(mbps "$CS")"
printf 'player_filehash_MBps: %s\nlibgcrypt_raw_MBps: %s\n' "$(mbps "$PH")" "$(mbps "$RH")"
printf 'player_rss_growth_kib: %s\n' "$RSS"
echo
printf '%-34s %12s %12s %8s\n' "figure (median of $RUNS)" player reference ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-34s %12s %12s %8s\n' "download + SHA-256 (s)" "$PF" "$CF" "$(ratio "$CF" "$PF")x"
printf '%-34s %12s %12s %8s\n' "download alone (MB/s)" "$(mbps "$PG")" "$(mbps "$CG")" "$(ratio "$CG" "$PG")x"
printf '%-34s %12s %12s %8s\n' "download, durable (MB/s)" "$(mbps "$PG")" "$(mbps "$CS")" "$(ratio "$CS" "$PG")x"
printf '%-34s %12s %12s %8s\n' "SHA-256 of the file (MB/s)" "$(mbps "$PH")" "$(mbps "$RH")" "$(ratio "$RH" "$PH")x"
printf '%-34s %12s\n' "peak RSS growth (KiB)" "$RSS"
