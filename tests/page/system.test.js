'use strict';
// The whole player on a virtual X screen: the demo backend with three solid
// colour clips, the player started as the guardian from a copy of the build,
// its own kiosk browser (Debian's chromium) read over its debugging port, and
// the X screen itself read back pixel by pixel. The steps run in order and
// share one player: pairing and playback, opening hours, the LED area, a
// killed worker, a lost backend, and a clean stop that leaves nothing behind.

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { until, sleep } = require('./lib/browser');
const {
  run, W, H, SYNC_SEC, POLL_SEC, CLIPS, CENTRE, SPREAD, OPEN_ALL_WEEK, CLOSED_ALL_WEEK,
  ourProcesses, isWorker, isGuardian, isBrowserMain, alive, waitExit, playerLog, operator, putSettings, playerPage,
  pairingCode, claim,
  advancing, untilClipOnScreen, untilScreenBlack, startScreen, startBackend, startPlayer, cleanUp,
  stopAndCheckNothingLeft,
} = require('./lib/system');

before(async () => {
  await startScreen();
  await startBackend();
  await startPlayer();
});

after(() => cleanUp());

// ---- the steps ---------------------------------------------------------------------------

test('pairing by the code on screen, then the playlist downloads and plays', async (t) => {
  const started = Date.now();
  const code = await pairingCode();
  // The code is the one the backend knows, not yet claimed.
  const view = JSON.parse((await operator('/state.json')).text);
  assert.ok(view.codes.some((c) => c.code === code && !c.claimed), `backend codes: ${JSON.stringify(view.codes)}`);

  await claim(code);
  const wrong = await operator('/claim', 'code=000000', 'application/x-www-form-urlencoded');
  assert.equal(wrong.status, 400, 'a code that never registered is refused');

  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  // Every clip of the playlist reaches the screen in its own colour.
  const seen = new Set();
  await until(async () => {
    const { clip } = await untilClipOnScreen(SPREAD);
    seen.add(clip);
    return seen.size === CLIPS.length;
  }, { timeout: 40000, step: 300, what: `all clips on screen (seen ${[...seen]})` });
  t.diagnostic(`paired and all ${CLIPS.length} clips shown in ${Date.now() - started} ms`);
});

test('closed hours turn the screen black within a sync and a poll; opening hours bring the video back', async (t) => {
  await untilClipOnScreen([CENTRE]);
  await putSettings({ black_outside: true, hours: CLOSED_ALL_WEEK });
  const limit = (SYNC_SEC + POLL_SEC + 5) * 1000;
  const tookBlack = await untilScreenBlack(limit);
  // Black for a while, not a switch between clips.
  await sleep(1500);
  await untilScreenBlack(100);
  const videos = await (await playerPage()).evaluate(() => Array.from(document.querySelectorAll('#area video'))
    .map((v) => ({ id: v.id, on: v.classList.contains('on'), paused: v.paused, src: v.getAttribute('src') })));
  assert.ok(videos.every((v) => v.paused && !v.on),
    `no video plays while the point is closed: ${JSON.stringify(videos)}\n${playerLog()}`);

  const reopened = Date.now();
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });
  await untilClipOnScreen([CENTRE], [], limit);
  assert.ok(await advancing(), 'the video plays again');
  t.diagnostic(`black after ${tookBlack} ms, picture back after ${Date.now() - reopened} ms`);
});

test('an LED area shows the video only inside its rectangle', async () => {
  const area = { x: 160, y: 120, w: 480, h: 270 };
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK, area: { ...area, fit: 'stretch', monitor: 0 } });
  const inside = [[area.x + 6, area.y + 6], [area.x + area.w / 2, area.y + area.h / 2],
    [area.x + area.w - 7, area.y + area.h - 7]];
  const outside = [[area.x - 6, area.y - 6], [area.x + area.w + 6, area.y + area.h / 2],
    [area.x + area.w / 2, area.y + area.h + 6], CENTRE.map((v) => v + 300).map((v, i) => Math.min(v, [W, H][i] - 10)),
    [W - 20, 20], [20, H - 20]];
  await untilClipOnScreen(inside, outside, (SYNC_SEC + POLL_SEC + 5) * 1000);

  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });
  await untilClipOnScreen([CENTRE, [20, 20], [W - 20, H - 20]], [], (SYNC_SEC + POLL_SEC + 5) * 1000);
});

test('a killed worker is started again by the guardian and the picture returns', async (t) => {
  const workers = ourProcesses().filter(isWorker);
  assert.equal(workers.length, 1, `one worker: ${JSON.stringify(ourProcesses())}`);
  const browsers = ourProcesses().filter(isBrowserMain);
  assert.equal(browsers.length, 1, `one browser: ${JSON.stringify(browsers)}`);
  const guardian = ourProcesses().filter(isGuardian);
  assert.deepEqual(guardian.map((p) => p.pid), [run.guardian.pid]);

  const killed = Date.now();
  process.kill(workers[0].pid, 'SIGKILL');
  const next = await until(() => ourProcesses().find((p) => isWorker(p) && p.pid !== workers[0].pid),
    { timeout: 15000, step: 100, what: 'a new worker' });
  // The new worker closes the browser the old one left and opens its own.
  await until(() => !alive(browsers[0].pid), { timeout: 20000, step: 200, what: 'the old browser to end' });
  const nextBrowser = await until(() => ourProcesses().find(isBrowserMain),
    { timeout: 30000, step: 200, what: 'a new browser' });
  assert.notEqual(nextBrowser.pid, browsers[0].pid);
  run.page = null;
  await until(advancing, { timeout: 45000, step: 300, what: 'playback in the new browser' });
  await untilClipOnScreen([CENTRE]);
  assert.ok(alive(run.guardian.pid), 'the guardian stays');
  assert.ok(alive(next.pid), 'the new worker stays');
  t.diagnostic(`picture back ${Date.now() - killed} ms after the kill`);
});

test('without the backend the video plays on from the cache and the overlay says so', async (t) => {
  const cut = Date.now();
  process.kill(run.backend.pid, 'SIGKILL');
  assert.ok(await waitExit(run.backend, 5000), 'the demo backend ended');
  const state = async () => {
    try {
      return await (await fetch(`http://127.0.0.1:${run.port}/state`)).json();
    } catch {
      return null;
    }
  };
  await until(async () => (await state())?.last_error === 'Нет связи с сервером',
    { timeout: (SYNC_SEC + 25) * 1000, step: 500, what: 'the worker to notice the lost backend' });
  assert.ok(await advancing(), 'the video still plays');
  await untilClipOnScreen([CENTRE]);

  const page = await playerPage();
  await page.keyboard.press('F2');
  await page.waitForSelector('#overlay.on', { timeout: 5000 });
  await until(async () => (await page.locator('#ovNet').textContent()) === 'Нет связи с сервером',
    { timeout: (POLL_SEC + 3) * 1000, what: 'the overlay\'s connection line' });
  assert.ok(await advancing(), 'the video plays behind the overlay');
  await page.keyboard.press('Escape');
  t.diagnostic(`offline noticed ${Date.now() - cut} ms after the backend ended`);
});

test('stopping the guardian ends the worker and the browser; nothing of the run is left', () =>
  stopAndCheckNothingLeft());
