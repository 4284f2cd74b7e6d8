'use strict';
// Nothing of the browser's own over the picture after the X server was killed
// and came back, and after the browser's renderer was killed as the kernel
// does when memory runs out: the clip alone in the top and bottom 80 pixel
// rows of the X screen (see system-bubbles.test.js for the first start).

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { until } = require('./lib/browser');
const {
  run, ourProcesses, isWorker, isBrowserMain, alive, playerLog, advancing, pairingCode, claim,
  killAndRestartScreen, cleanUp,
} = require('./lib/system');
const { startBubblePlayer, bandsStayClip, renderersOf, browserMain } = require('./lib/bubbles');

before(async () => {
  await startBubblePlayer();
  await claim(await pairingCode());
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
});

after(() => cleanUp());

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
