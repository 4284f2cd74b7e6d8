'use strict';
// Playback: order and time windows, two elements taking turns, items dropped,
// files slow to arrive or undecodable.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createServer, pairedState, item } = require('./lib/server');
const { launch, openPage, until, sleep, shows } = require('./lib/browser');
const { MEDIA, withPage, name, shownNames, waitShows } = require('./lib/pages');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('one playable item repeats, each time on the other element', async () => {
  await withPage(browser, pairedState([item('red.mp4')]), {}, async ({ page, srv }) => {
    const s = await waitShows(page, 3);
    assert.deepEqual(s.slice(0, 3).map((x) => x.id), ['vb', 'va', 'vb']);
    assert.ok(s.every((x) => name(x.key) === 'red.mp4'));
    assert.deepEqual(srv.logs(), []);
  });
});

test('A, B, C with B outside its window: A, C, A, C, then B after A once it opens', async () => {
  const items = [item('red.mp4'), item('green.mp4', { time_start: '12:00', time_end: '13:00' }),
    item('blue.mp4')];
  await withPage(browser, pairedState(items, { now_min: 600 }), {}, async ({ page, srv }) => {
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
  await withPage(browser, pairedState([item('long.mp4'), item('red.mp4')]), {}, async ({ page, srv }) => {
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
  await withPage(browser, pairedState([item('red.mp4'), item('green.mp4'), item('blue.mp4')]), opts,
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
  await withPage(browser, pairedState(items), { clock: true }, async ({ page, srv }) => {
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
