'use strict';
// Playback watched by the page: frozen videos, the black screen, sound,
// failing polls, a new document during a slow start, a page opened anew.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { pairedState, item } = require('./lib/server');
const { launch, until, sleep, shows, pixels, near } = require('./lib/browser');
const { withPage, name, shownNames, waitShows, visible } = require('./lib/pages');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The clip on screen has played a while: on a busy machine a clip can be
// shown before its position first moves, and the 20 s would then count from
// its start rather than from the pause below.
const untilMoving = (page) => page.waitForFunction(
  () => document.querySelector('video.on').currentTime > 0.5, null, { timeout: 20000 });

// Stops the page's clock from flowing with real time (a moment ahead of the
// page's now, which may pass while the request is on its way).
async function pauseClock(page) {
  for (let ahead = 200; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
      return;
    } catch (e) {
      if (ahead > 5000 || !/past/.test(String(e))) throw e;
    }
  }
}

test('a frozen video is left after 20 s and reported', async () => {
  const items = [item('long.mp4'), item('red.mp4')];
  await withPage(browser, pairedState(items), { clock: true }, async ({ page, srv }) => {
    await waitShows(page, 1);
    await untilMoving(page);
    // Freeze the picture from outside the page's script: the watchdog only
    // sees that the position stops moving.
    await page.evaluate(() => document.querySelector('video.on').pause());
    await page.clock.runFor(15000);
    assert.deepEqual(srv.logs(), []);
    await page.clock.runFor(15000);
    await until(() => srv.logs().length === 1, { what: 'stall report' });
    assert.deepEqual(srv.logs(), ['показ замер, переключаю дальше']);
    await waitShows(page, 2);
    assert.equal((await shownNames(page))[1], 'red.mp4');
  });
});

test('a frozen video is left after 20 s also when the computer clock jumps meanwhile', async () => {
  // setSystemTime moves the wall clock only, as NTP or a dead CMOS battery do.
  const items = [item('long.mp4'), item('red.mp4')];
  for (const jump of [3600e3, -3600e3, 86400e3]) {
    await withPage(browser, pairedState(items), { clock: true }, async ({ page, srv }) => {
      await waitShows(page, 1);
      await untilMoving(page);
      // The page's time from here on moves only as the test says: flowing
      // with real time, the test's own second below and a slow machine's
      // round trips would count towards the 20 s.
      await pauseClock(page);
      await page.evaluate(() => document.querySelector('video.on').pause());
      // A watchdog tick (every 5 s) notes the position that no longer moves.
      await page.clock.runFor(6000);
      await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + jump);
      await page.clock.runFor(13000);
      await sleep(1000);  // a report would be on its way to the server
      assert.deepEqual(srv.logs(), [], `jump ${jump / 1000} s: left before 20 s`);
      await page.clock.runFor(15000);
      await until(() => srv.logs().length === 1, { what: `stall report after a jump of ${jump / 1000} s` });
      assert.deepEqual(srv.logs(), ['показ замер, переключаю дальше']);
    });
  }
});

test('black: stops at once with one line, resumes within a watchdog tick when lifted', async () => {
  await withPage(browser, pairedState([item('red.mp4'), item('blue.mp4')]), {}, async ({ page, context, srv }) => {
    await waitShows(page, 2);
    srv.set({ black: true });
    await until(() => srv.logs().length === 1, { what: 'closing report' });
    assert.deepEqual(srv.logs(), ['точка закрыта по часам работы — чёрный экран']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#area video')]
      .map((v) => [v.classList.contains('on'), v.hasAttribute('src'), v.paused])),
    [[false, false, true], [false, false, true]]);
    const hits = srv.stateHits.length;
    await until(() => srv.stateHits.length > hits, { what: 'another black document' });
    await sleep(200);
    const n = (await shows(page)).length;
    assert.equal(await page.evaluate(() => document.getElementById('player').classList.contains('on')), true);
    const [mid] = await pixels(context, await page.screenshot(), [[640, 360]]);
    assert.ok(near(mid, [0, 0, 0], 8), `expected black, got ${mid}`);

    srv.set({ black: false });
    const t0 = Date.now();
    await waitShows(page, n + 1, 10000);
    assert.ok(Date.now() - t0 < 2000 + 5000 + 1000, `resumed after ${Date.now() - t0} ms`);
    assert.deepEqual(srv.logs(), ['точка закрыта по часам работы — чёрный экран',
      'точка открылась — показ продолжается']);
  });
});

test('volume and mute follow the document in the middle of a video', async () => {
  await withPage(browser, pairedState([item('long.mp4')]), {}, async ({ page, srv }) => {
    await waitShows(page, 1);
    const v0 = await visible(page);
    assert.deepEqual([v0.muted, v0.volume], [false, 1]);
    srv.set({ volume: 30 });
    await page.waitForFunction(() => Math.abs(document.querySelector('video.on').volume - 0.3) < 0.001);
    srv.set({ muted_at: true });
    await page.waitForFunction(() => document.querySelector('video.on').muted);
    const v1 = await visible(page);
    assert.equal(v1.id, v0.id);
    assert.ok(v1.t > v0.t && !v1.paused, `position ${v0.t} -> ${v1.t}: the video restarted or stopped`);
    assert.equal((await shows(page)).length, 1);
    // The element waiting in the back is kept in line too.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#area video')]
      .map((v) => [v.muted, v.volume])), [[true, 0.3], [true, 0.3]]);
  });
});

test('failing polls leave the video playing and switching', async () => {
  await withPage(browser, pairedState([item('red.mp4'), item('blue.mp4')]), {}, async ({ page, srv }) => {
    await waitShows(page, 1);
    srv.stateMode = 'fail';
    const hits = srv.stateHits.length;
    const n = (await shows(page)).length;
    await waitShows(page, n + 3, 15000);
    assert.ok(srv.stateHits.length >= hits + 2, 'the page kept polling');
    assert.equal((await visible(page)).paused, false);
    assert.equal(await page.evaluate(() => document.getElementById('player').classList.contains('on')), true);
    assert.deepEqual(srv.logs(), []);
  });
});

test('a new document during a slow first start does not abort that start', async () => {
  // The first clip's file answers only after 3 s; a poll with a longer list
  // arrives meanwhile and must not load something else into the starting element.
  const opts = { mediaDelay: { 'long.mp4': 3000 } };
  await withPage(browser, pairedState([item('long.mp4'), item('red.mp4')]), opts, async ({ page, srv }) => {
    await until(() => srv.mediaHits.some((h) => h.name === 'long.mp4'), { what: 'first media request' });
    srv.setItems([...srv.state.items, item('blue.mp4')]);
    const rev = srv.state.rev;
    await until(() => srv.stateHits.length >= 2, { what: 'poll with the new list' });
    await waitShows(page, 1);
    assert.equal((await shownNames(page))[0], 'long.mp4');
    assert.deepEqual(srv.logs(), []);
    assert.equal(srv.state.rev, rev);
  });
});

test('a page opened anew goes on with the clip that was on screen, not the first item', async () => {
  const items = [item('red.mp4'), item('long.mp4'), item('blue.mp4')];
  await withPage(browser, pairedState(items), {}, async ({ page }) => {
    // Well inside the long clip, away from its switches.
    await until(async () => {
      const v = await visible(page);
      return v && name(v.key) === 'long.mp4' && !v.paused && v.t > 0.3 && v.t < 5;
    }, { timeout: 30000, what: 'the long clip on screen' });
    await page.reload();
    await waitShows(page, 1);
    assert.equal((await shownNames(page))[0], 'long.mp4');
    // The mark is taken once: the playlist goes on in its order from there.
    await waitShows(page, 3, 30000);
    assert.deepEqual((await shownNames(page)).slice(0, 3), ['long.mp4', 'blue.mp4', 'red.mp4']);
  });
});
