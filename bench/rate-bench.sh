#!/usr/bin/env bash
# rate-bench.sh - download_kbps measured: the player's download of a large
# file from a local HTTP server with the rate limit of config.json, stopped
# after 30 s; prints the configured and the measured rate and their ratio.
#
#   bench/rate-bench.sh [KBPS ...]     (default: 2000)
#
# Run by hand (not part of the test suite), from the repository root, after a
# Linux build. The file is served by python3's http.server on 127.0.0.1 from
# a temporary folder, which is removed at the end.
#
# Knobs (environment): BUILD=build/linux SECONDS_RUN=30 PORT=18281
#   BENCH_DIR=/tmp/kp-rate-bench
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
W=${BENCH_DIR:-/tmp/kp-rate-bench}
BUILD=${BUILD:-build/linux}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD;; esac
SECONDS_RUN=${SECONDS_RUN:-30}
PORT=${PORT:-18281}
RATES=("$@")
[ ${#RATES[@]} -gt 0 ] || RATES=(2000)
SERVER_PID=""

log() { printf '[rate-bench] %s\n' "$*" >&2; }
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/www" "$W/out"

read -r -a libs < <(sed -n 's/^KP_PC_LDFLAGS:INTERNAL=//p' "$BUILD/CMakeCache.txt" | tr ';' ' ')
log "building the download driver against $BUILD/libkovalendra.a"
g++ -std=c++20 -O2 -DFMT_HEADER_ONLY -DBOOST_ALL_NO_LIB -DBOOST_ASIO_NO_DEPRECATED \
  -I"$ROOT/src" -I"$BUILD/generated" -isystem "$BUILD/thirdparty-include" \
  "$ROOT/bench/download_driver.cpp" "$BUILD/libkovalendra.a" "${libs[@]}" -lpthread -o "$W/driver"

# A file that outlasts the run at the highest rate asked for.
max=0
for r in "${RATES[@]}"; do [ "$r" -gt "$max" ] && max=$r; done
bytes=$(( max * 125 * (SECONDS_RUN + 10) ))
head -c "$bytes" /dev/urandom >"$W/www/big.bin"

python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$W/www" >/dev/null 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$PORT/big.bin" && break; sleep 0.1; done

printf '%-16s %16s %16s %8s\n' "run (s)" "configured kbps" "measured kbps" ratio
for r in "${RATES[@]}"; do
  out=$("$W/driver" rate "http://127.0.0.1:$PORT/big.bin" "$W/out/big.bin" "$r" "$SECONDS_RUN")
  m=$(printf '%s\n' "$out" | sed -n 's/^measured_kbps: //p')
  printf '%-16s %16s %16s %8s\n' "$SECONDS_RUN" "$r" "$m" "$(awk -v a="$m" -v b="$r" 'BEGIN { printf "%.3f", a / b }')"
done
