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
# Arguments (test files, --test-name-pattern=…) replace the default of all files.
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(./*.test.js)
node --test --test-concurrency=1 --test-reporter=tap --test-timeout=300000 "${args[@]}" || status=$?
echo "page tests: $(( $(date +%s) - start )) s"
exit $status
