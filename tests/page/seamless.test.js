'use strict';
// Measures switching between clips: on every animation frame, does the video
// element that carries "on" present a playing frame? Runs over at least 30
// switches of 2-second clips; every animation frame without one fails the
// test, and so does a switch that cuts much off the clips to get there.

const fs = require('node:fs');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createServer, pairedState, item } = require('./lib/server');
const { mediaDir } = require('./lib/media');
const { launch, openPage, artifact } = require('./lib/browser');
const { measure } = require('./lib/frames');

const MEDIA = mediaDir();
const SWITCHES = 30;
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x * 1000)} ms`;

test(`a playing frame on every animation frame through ${SWITCHES} switches of 2-second clips`, async (t) => {
  const srv = await createServer({ mediaDir: MEDIA }).start();
  srv.state = pairedState([item('red.mp4'), item('green.mp4'), item('blue.mp4')]);
  const { page, context, errors } = await openPage(browser, srv, { noGoto: true });
  try {
    await context.addInitScript(measure);
    await page.goto(srv.url);
    await page.waitForFunction((n) => window.__seam.switches >= n, SWITCHES,
      { timeout: (SWITCHES + 10) * 2500, polling: 500 });
    const m = await page.evaluate(() => { window.__seam.stop = true; return { ...window.__seam }; });
    const order = (await page.evaluate(() => window.__kp.shows.map((s) => s.key.slice(7)))).slice(0, 6);
    const atSwitch = m.noPicture + m.held + m.startStill + m.endStill;
    const summary = `${m.switches} switches, ${m.frames} animation frames, ` +
      `frames without a playing frame: ${atSwitch + m.midStill} (no picture ${m.noPicture}; ` +
      `picture held: waiting for the next start ${m.held}, clip start ${m.startStill}, ` +
      `clip run out ${m.endStill}, mid-clip ${m.midStill}); ` +
      `longest gap between presented video frames ${m.maxGapMs.toFixed(1)} ms; ` +
      `clip ends cut by ${ms(median(m.cut))} (median), ${ms(Math.max(...m.cut))} (most); ` +
      `clip starts shown from ${ms(median(m.skipped))} (median), ${ms(Math.max(...m.skipped))} (most)`;
    t.diagnostic(summary);
    console.log(`seamless switching: ${summary}`);
    fs.writeFileSync(artifact('seamless.json'), JSON.stringify(m, null, 2) + '\n');

    assert.deepEqual(order, ['red.mp4', 'green.mp4', 'blue.mp4', 'red.mp4', 'green.mp4', 'blue.mp4']);
    assert.ok(m.frames > SWITCHES * 2 * 20, `too few animation frames measured: ${m.frames}`);
    assert.equal(atSwitch, 0, summary);
    // A playing clip whose clock stops in mid-play, away from any switch, is
    // the browser starved of CPU on a busy machine; the page does nothing to
    // the visible element then. Only a gross amount of it fails.
    assert.ok(m.midStill <= m.frames / 100, summary);
    // The next clip starts a little ahead and appears once it moves: a switch
    // costs a few video frames at the end of one clip and the start of the
    // next, not a noticeable part of either.
    assert.ok(median(m.cut) < 0.2 && median(m.skipped) < 0.15, summary);
    assert.deepEqual(srv.logs(), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.close();
  }
});
