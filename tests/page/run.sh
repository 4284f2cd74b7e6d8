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
# Three groups, one after another:
#   --shared  the page tests in a browser of their own, three files at a time
#             (scripts/run-tests runs them beside the other suites);
#   --system  the whole player on X screens of its own (lib/system.js), all
#             files at once, with nothing else beside them: on a busy
#             machine a screen grab can catch the page between two clips;
#   --alone   the files that count frames (lib/frames.js), one at a time: a
#             second browser beside them, or even a compiler at the lowest
#             priority, costs frames at clip starts.
# Without an option, all three. Arguments (test files,
# --test-name-pattern=…) replace the default of all files, run one at a time.
group=all
case ${1:-} in
  --shared | --system | --alone) group=${1#--}; shift ;;
esac
if [ $# -gt 0 ]; then
  run 1 "$@"
else
  declare -A files=([shared]='' [system]='' [alone]='')
  for f in ./*.test.js; do
    if grep -qE "require\('./lib/frames'\)" "$f"; then files[alone]+=" $f"
    elif grep -qE "require\('./lib/system'\)" "$f"; then files[system]+=" $f"
    else files[shared]+=" $f"; fi
  done
  for g in shared system alone; do
    [ "$group" = all ] || [ "$group" = "$g" ] || continue
    [ -n "${files[$g]}" ] || continue
    # shellcheck disable=SC2086  # file names without spaces
    case $g in
      shared) run 3 ${files[$g]} ;;
      system) run 4 ${files[$g]} ;;
      alone) run 1 ${files[$g]} ;;
    esac
  done
fi
echo "page tests: $(( $(date +%s) - start )) s"
exit $status
