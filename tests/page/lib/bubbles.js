'use strict';
// Nothing of the browser's own over the picture: the player's kiosk browser
// (Debian's chromium, with its clock a year ahead when faketime is there)
// must show only the clip in the top and bottom 80 pixel rows of the X
// screen. What the bubble tests share: the player they start, the reading of
// the bands, and the browser's processes.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { until, sleep } = require('./browser');
const {
  run, ourProcesses, descendantsOf, isBrowserMain, bandsOffClip, saveScreen, playerLog,
  startScreen, startBackend, startPlayer,
} = require('./system');

const BAND = 80;
const CHROMIUM = process.env.KP_CHROMIUM || '/usr/bin/chromium';

function hasFaketime() {
  try {
    execFileSync('faketime', ['-f', '+0d', 'true']);
    return true;
  } catch {
    return false;
  }
}
const AHEAD = !process.env.KP_NO_FAKETIME && hasFaketime();

// An X screen, the demo backend and the player, its browser a year ahead.
async function startBubblePlayer() {
  await startScreen();
  await startBackend();
  let config = {};
  if (AHEAD) {
    // The browser alone runs a year ahead; the player keeps the real time.
    // (Chromium does not survive libfaketime with its monotonic clock left
    // alone; shifted by the same offset, durations stay true.)
    const wrapper = path.join(run.tmp, 'chromium-a-year-ahead');
    fs.writeFileSync(wrapper, `#!/bin/sh\nFAKETIME_DONT_RESET=1 exec faketime -f +365d ${CHROMIUM} "$@"\n`);
    fs.chmodSync(wrapper, 0o755);
    config = { browser: wrapper };
  }
  await startPlayer({ config });
}

// Several readings over a few seconds: a bubble often comes a moment after
// the page. A bubble stays; a grab taken on a busy machine just as the page
// swaps its clips can catch one frame of the page's black background. So a
// reading off the clip is taken again at once, and fails when that one is off
// the clip too.
async function bandsStayClip(t, what) {
  for (let i = 0; i < 6; i++) {
    const off = await bandsOffClip(BAND);
    if (off) {
      const again = await bandsOffClip(BAND);
      if (again) {
        const file = await saveScreen(`bubbles-${what}`);
        assert.fail(`${what}: pixel ${again.x},${again.y} is ${JSON.stringify(again.color)}, no clip's colour ` +
          `(the grab before: pixel ${off.x},${off.y} ${JSON.stringify(off.color)}); screen in ${file}\n${playerLog()}`);
      }
      t.diagnostic(`${what}: one grab read pixel ${off.x},${off.y} as ${JSON.stringify(off.color)}, the next one only the clip`);
    }
    await sleep(1000);
  }
  t.diagnostic(`${what}: the top and bottom ${BAND} rows held only the clip`);
}

// The renderer processes among the browser's descendants.
const renderersOf = (browserPid) => descendantsOf([browserPid])
  .filter((p) => /(^|\s)--type=renderer/.test(p.argv.join(' '))).map((p) => p.pid);

async function browserMain() {
  return until(() => ourProcesses().find(isBrowserMain), { timeout: 30000, step: 200, what: 'the browser' });
}

module.exports = { BAND, AHEAD, startBubblePlayer, bandsStayClip, renderersOf, browserMain };
