'use strict';
// The browser's default autoplay policy refuses to start a video with sound
// without a user gesture: the page goes on muted and says so.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createServer, pairedState, item } = require('./lib/server');
const { mediaDir } = require('./lib/media');
const { launch, openPage, until } = require('./lib/browser');

const MEDIA = mediaDir();
let browser;
before(async () => { browser = await launch({ autoplay: false }); });
after(async () => { await browser.close(); });

test('sound refused: one report line, playback goes on muted, the overlay says so', async () => {
  const srv = await createServer({ mediaDir: MEDIA }).start();
  srv.state = pairedState([item('red.mp4'), item('blue.mp4')], { volume: 70 });
  const { page, context, errors } = await openPage(browser, srv);
  try {
    // Nothing may touch the page before the refusal: scripted calls into the
    // page count as a user gesture and would let the sound through.
    await until(() => srv.logs().length >= 1, { what: 'refusal report' });
    assert.deepEqual(srv.logs(), ['звук заблокирован браузером, показ без звука']);

    await page.waitForFunction(() => window.__kp.shows.length >= 3, null, { timeout: 15000 });
    const v = await page.evaluate(() => {
      const el = document.querySelector('video.on');
      return { muted: el.muted, paused: el.paused, volume: el.volume };
    });
    assert.deepEqual(v, { muted: true, paused: false, volume: 0.7 });
    assert.deepEqual(srv.logs(), ['звук заблокирован браузером, показ без звука']);

    await page.keyboard.press('F2');
    assert.equal(await page.locator('#ovSound').textContent(), 'заблокирован браузером');
    // Settings that mute anyway take precedence in the overlay.
    srv.set({ muted_at: true });
    await page.waitForFunction(() =>
      document.getElementById('ovSound').textContent === 'выключен в кабинете (сейчас)');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.close();
  }
});
