#!/usr/bin/env bash
# Runs the player page's tests in Debian's chromium. Installs the node
# modules when they are missing; test videos are made in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

KP_MEDIA_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kp-page-media.XXXXXX")
export KP_MEDIA_DIR
trap 'rm -rf "$KP_MEDIA_DIR"' EXIT
node lib/media.js >/dev/null

start=$(date +%s)
status=0
run() {  # run <files at a time> <node --test arguments...>
  local n=$1
  shift
  node --test --test-concurrency="$n" --test-reporter=tap --test-timeout=300000 "$@" || status=$?
}
# The files run three at a time, except those that count frames
# (lib/frames.js): a second browser beside them, or even a compiler at the
# lowest priority, costs frames at clip starts, so they run alone afterwards.
# --shared runs only the first group, --alone only the second
# (scripts/run-tests runs the first beside the other suites); arguments (test
# files, --test-name-pattern=…) replace the default of all files, run one at a
# time.
group=all
case ${1:-} in
  --shared) group=shared; shift ;;
  --alone) group=alone; shift ;;
esac
if [ $# -gt 0 ]; then
  run 1 "$@"
else
  # The whole-player files (lib/system.js) take longest and start first.
  shared=() alone=() rest=()
  for f in ./*.test.js; do
    if grep -qE "require\('./lib/frames'\)" "$f"; then alone+=("$f")
    elif grep -qE "require\('./lib/system'\)" "$f"; then shared+=("$f")
    else rest+=("$f"); fi
  done
  shared+=("${rest[@]}")
  [ "$group" = alone ] || [ ${#shared[@]} -eq 0 ] || run 3 "${shared[@]}"
  [ "$group" = shared ] || [ ${#alone[@]} -eq 0 ] || run 1 "${alone[@]}"
fi
echo "page tests: $(( $(date +%s) - start )) s"
exit $status
