'use strict';
// Playback: order and time windows, two elements taking turns, items dropped,
// files that fail, the watchdog, the black screen, sound and failing polls.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createServer, pairedState, item } = require('./lib/server');
const { mediaDir } = require('./lib/media');
const { launch, openPage, until, sleep, shows, pixels, near } = require('./lib/browser');

const MEDIA = mediaDir();
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function withPage(state, opts, fn) {
  const srv = await createServer({ mediaDir: MEDIA }).start();
  srv.state = state;
  Object.assign(srv.mediaDelay, opts.mediaDelay || {});
  const ctx = await openPage(browser, srv, opts);
  try {
    await fn({ srv, ...ctx });
    assert.deepEqual(ctx.errors, [], 'script errors on the page');
  } finally {
    await ctx.context.close();
    await srv.close();
  }
}

const name = (key) => decodeURIComponent(key.slice(key.lastIndexOf('/') + 1));
async function shownNames(page) { return (await shows(page)).map((s) => name(s.key)); }
async function waitShows(page, n, timeout = 20000) {
  await page.waitForFunction((n) => window.__kp.shows.length >= n, n, { timeout });
  return shows(page);
}
// The visible element's id, source and position.
const visible = (page) => page.evaluate(() => {
  const v = document.querySelector('#area video.on');
  return v && { id: v.id, key: v.dataset.key, t: v.currentTime, paused: v.paused,
    muted: v.muted, volume: v.volume };
});

test('one playable item repeats, each time on the other element', async () => {
  await withPage(pairedState([item('red.mp4')]), {}, async ({ page, srv }) => {
    const s = await waitShows(page, 3);
    assert.deepEqual(s.slice(0, 3).map((x) => x.id), ['vb', 'va', 'vb']);
    assert.ok(s.every((x) => name(x.key) === 'red.mp4'));
    assert.deepEqual(srv.logs(), []);
  });
});

test('A, B, C with B outside its window: A, C, A, C, then B after A once it opens', async () => {
  const items = [item('red.mp4'), item('green.mp4', { time_start: '12:00', time_end: '13:00' }),
    item('blue.mp4')];
  await withPage(pairedState(items, { now_min: 600 }), {}, async ({ page, srv }) => {
    await waitShows(page, 4);
    assert.deepEqual((await shownNames(page)).slice(0, 4), ['red.mp4', 'blue.mp4', 'red.mp4', 'blue.mp4']);
    const before = (await shows(page)).length;
    srv.set({ now_min: 720 });  // the minute moves on; the item list stays the same
    await page.waitForFunction(() => window.__kp.shows.some((s) => s.key.endsWith('green.mp4')),
      null, { timeout: 20000 });
    const i = (await shownNames(page)).indexOf('green.mp4');
    await waitShows(page, i + 2);
    const names = await shownNames(page);
    assert.ok(i >= before, `green shown before its window opened: ${names}`);
    assert.deepEqual(names.slice(i - 1, i + 2), ['red.mp4', 'green.mp4', 'blue.mp4']);
  });
});

test('time windows, also across midnight, decide whether an item may start', async () => {
  const cases = [
    // start, end, minute of day, playable
    ['22:00', '06:00', 1320, true], ['22:00', '06:00', 1319, false], ['22:00', '06:00', 0, true],
    ['22:00', '06:00', 359, true], ['22:00', '06:00', 360, false],
    ['22:00', '', 1439, true], ['22:00', '', 1319, false], ['22:00', '', 0, false],
    ['', '09:00', 0, true], ['', '09:00', 540, false],
    ['08:00', '08:00', 300, true], ['8:00', '9:05', 480, true], ['08:00', '09:05', 545, false],
    [' 08:00:00 ', '09:00:00', 539, true], ['08:00:00', '09:00:00', 540, false],
    ['утро', 'вечер', 0, true],
  ];
  const srv = await createServer({ mediaDir: MEDIA }).start();
  const { page, context, errors } = await openPage(browser, srv, { noGoto: true });
  try {
    const bad = [];
    for (const [start, end, now, want] of cases) {
      srv.state = pairedState([item('long.mp4', { time_start: start, time_end: end })], { now_min: now });
      await page.goto(srv.url);
      await page.waitForSelector('#player.on');
      // The first document starts playback synchronously when the item is playable.
      const started = await page.evaluate(() =>
        [...document.querySelectorAll('#area video')].some((v) => v.dataset.key));
      if (started !== want) bad.push(`${start}-${end} at ${now}: ${started}`);
    }
    assert.deepEqual(bad, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.close();
  }
});

test('an item dropped while it plays gives way at once', async () => {
  await withPage(pairedState([item('long.mp4'), item('red.mp4')]), {}, async ({ page, srv }) => {
    await waitShows(page, 1);
    const t0 = Date.now();
    assert.equal((await shownNames(page))[0], 'long.mp4');
    await sleep(500);
    srv.setItems([item('red.mp4')]);
    await waitShows(page, 2);
    assert.ok(Date.now() - t0 < 4500, `next item after ${Date.now() - t0} ms; the 8 s clip was not cut`);
    assert.equal((await shownNames(page))[1], 'red.mp4');
    assert.deepEqual(srv.logs(), []);
  });
});

test('a next file slow to arrive still follows when the clip on screen ends first', async () => {
  // The following clip is started ahead of the end of the visible one; here it
  // is still loading when the visible one ends, and that end must not move
  // playback on past it.
  const opts = { mediaDelay: { 'green.mp4': 4000 } };
  await withPage(pairedState([item('red.mp4'), item('green.mp4'), item('blue.mp4')]), opts,
    async ({ page, srv }) => {
      await waitShows(page, 3, 30000);
      assert.deepEqual((await shownNames(page)).slice(0, 3), ['red.mp4', 'green.mp4', 'blue.mp4']);
      assert.deepEqual(srv.logs(), []);
    });
});

test('an undecodable file is reported once, skipped, and tried again after 10 minutes', async () => {
  // First in the list: it fails as the item being started; on the retry it
  // fails while preloaded behind the clip on screen.
  const items = [item('bad clip.mp4'), item('red.mp4'), item('blue.mp4')];
  const line = 'не удалось показать «bad%20clip.mp4»: формат не поддерживается браузером — пропускаю';
  await withPage(pairedState(items), { clock: true }, async ({ page, srv }) => {
    await waitShows(page, 5);
    assert.deepEqual((await shownNames(page)).slice(0, 5),
      ['red.mp4', 'blue.mp4', 'red.mp4', 'blue.mp4', 'red.mp4']);
    assert.deepEqual(srv.logs(), [line]);
    const badHits = srv.mediaHits.filter((h) => h.name === 'bad clip.mp4').length;

    await page.clock.fastForward(9 * 60 * 1000);
    const n = (await shows(page)).length;
    await waitShows(page, n + 2);
    assert.deepEqual(srv.logs(), [line], 'still skipped after 9 minutes');
    assert.equal(srv.mediaHits.filter((h) => h.name === 'bad clip.mp4').length, badHits);

    await page.clock.fastForward(61 * 1000);
    await until(() => srv.logs().filter((l) => l === line).length === 2,
      { timeout: 15000, what: 'second failure report' });
    assert.ok(!(await shownNames(page)).includes('bad clip.mp4'));
  });
});

test('a frozen video is left after 20 s and reported', async () => {
  const items = [item('long.mp4'), item('red.mp4')];
  await withPage(pairedState(items), { clock: true }, async ({ page, srv }) => {
    await waitShows(page, 1);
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
    await withPage(pairedState(items), { clock: true }, async ({ page, srv }) => {
      await waitShows(page, 1);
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
  await withPage(pairedState([item('red.mp4'), item('blue.mp4')]), {}, async ({ page, context, srv }) => {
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
  await withPage(pairedState([item('long.mp4')]), {}, async ({ page, srv }) => {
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
  await withPage(pairedState([item('red.mp4'), item('blue.mp4')]), {}, async ({ page, srv }) => {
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
  await withPage(pairedState([item('long.mp4'), item('red.mp4')]), opts, async ({ page, srv }) => {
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
  await withPage(pairedState(items), {}, async ({ page }) => {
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
