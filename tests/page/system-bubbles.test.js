'use strict';
// Nothing of the browser's own over the picture: the player's kiosk browser
// (Debian's chromium, with its clock a year ahead when faketime is there)
// shows only the clip in the top and bottom 80 pixel rows of the X screen,
// after its first start, after it was killed (a power cut as far as the
// browser can tell: its profile says it never exited), after the X server was
// killed and came back, and after its renderer was killed as the kernel does
// when memory runs out.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { test, before, after } = require('node:test');
const { until, sleep } = require('./lib/browser');
const {
  run, ourProcesses, descendantsOf, isBrowserMain, isWorker, alive, playerLog, operator, playerPage, advancing, bandsOffClip,
  saveScreen, startScreen, killAndRestartScreen, startBackend, startPlayer, cleanUp,
} = require('./lib/system');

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

before(async () => {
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
});

after(() => cleanUp());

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

test('first start: the clip alone at the top and bottom of the screen', async (t) => {
  t.diagnostic(AHEAD ? 'browser clock a year ahead (faketime)' : 'faketime missing: browser on the real clock');
  if (AHEAD) {
    const browser = await browserMain();
    const env = fs.readFileSync(`/proc/${browser.pid}/environ`, 'utf8').split('\0');
    assert.ok(env.includes('FAKETIME=+365d'), 'the browser runs under faketime');
    const year = await (await playerPage()).evaluate(() => new Date().getFullYear());
    assert.equal(year, new Date().getFullYear() + 1, 'the page sees the clock a year ahead');
  }
  const page = await playerPage();
  const code = await until(async () => {
    const text = await page.locator('#pairing.on #pairCode').textContent({ timeout: 1000 }).catch(() => '');
    return /^\d{6}$/.test(text) && text;
  }, { timeout: 30000, step: 300, what: 'a pairing code on the page' });
  // The check sees what is on the screen: the pairing screen is no clip.
  assert.ok(await bandsOffClip(BAND), 'the pairing screen is told apart from a clip');
  const claimed = await operator('/claim', `code=${code}`, 'application/x-www-form-urlencoded');
  assert.equal(claimed.status, 303, claimed.text);
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  await bandsStayClip(t, 'first start');
});

test('a killed browser comes back with the clip alone at the top and bottom', async (t) => {
  const before = await browserMain();
  const profile = path.join(run.dataDir, 'browser');
  process.kill(before.pid, 'SIGKILL');
  await until(() => !alive(before.pid), { timeout: 10000, step: 100, what: 'the browser to die' });
  // The killed browser left its profile saying that it never exited.
  const prefs = fs.readFileSync(path.join(profile, 'Default', 'Preferences'), 'utf8');
  t.diagnostic(`after the kill: ${/"exit_type":"[^"]*"/.exec(prefs)?.[0] || 'no exit_type'}`);

  const after = await until(() => ourProcesses().find((p) => isBrowserMain(p) && p.pid !== before.pid),
    { timeout: 30000, step: 200, what: 'a new browser' });
  assert.notEqual(after.pid, before.pid);
  run.page = null;
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video after the kill' });
  await bandsStayClip(t, 'after the kill');
  // The profile's own settings that keep prompts away are in place.
  const set = JSON.parse(fs.readFileSync(path.join(profile, 'Default', 'Preferences'), 'utf8'));
  assert.equal(set.translate?.enabled, false, 'translation offered no more');
  assert.equal(set.credentials_enable_service, false, 'passwords offered no more');
});

test('after the X server was killed and came back: the clip alone at the top and bottom', async (t) => {
  const before = await browserMain();
  const started = Date.now();
  await killAndRestartScreen();
  // The browser cannot outlive its display; the player opens a new one.
  await until(() => !alive(before.pid), { timeout: 15000, step: 100, what: 'the browser to end with its display' });
  await until(() => ourProcesses().find((p) => isBrowserMain(p) && p.pid !== before.pid),
    { timeout: 60000, step: 200, what: 'a new browser on the new X server' });
  run.page = null;
  await until(advancing, { timeout: 90000, step: 300, what: 'a playing video on the new X server' });
  t.diagnostic(`the clip played again ${((Date.now() - started) / 1000).toFixed(1)} s after the X server was killed`);
  await bandsStayClip(t, 'after the X server came back');
  assert.ok(ourProcesses().some(isWorker), `a worker runs\n${playerLog()}`);
});

// The kernel's out-of-memory killer ends the largest process, on a signage PC
// the page's renderer: the browser would show its "Aw, Snap" page for good.
test('a renderer killed for want of memory: the clip comes back alone', async (t) => {
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  const browser = await browserMain();
  const renderers = renderersOf(browser.pid);
  assert.ok(renderers.length > 0, 'the browser has a renderer');
  const started = Date.now();
  for (const pid of renderers) process.kill(pid, 'SIGKILL');
  await until(() => renderers.every((pid) => !alive(pid)), { timeout: 10000, step: 100, what: 'the renderers to die' });
  run.page = null;
  await until(advancing, { timeout: 90000, step: 300, what: 'a playing video after the renderer was killed' });
  t.diagnostic(`the clip played again ${((Date.now() - started) / 1000).toFixed(1)} s after the renderer was killed`);
  // Told by the page processes that went, not by the heartbeat limit.
  const log = playerLog(200);
  assert.match(log, /процесс страницы браузера завершился \(процессов страниц \d+ вместо \d+\) — открываю заново/, log);
  await bandsStayClip(t, 'after the renderer was killed');
});
