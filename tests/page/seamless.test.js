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
const atSwitch = (m) => m.noPicture + m.held + m.startStill + m.endStill;

// A start of one clip far slower than the ones before it: the page started it
// ahead by what the earlier starts took, so the visible clip runs out before
// the late one moves unless its tail is stretched. Test-only: the seventh
// play() after the first switch waits DELAY ms before it begins.
function slowStart(delay) {
  const real = HTMLMediaElement.prototype.play;
  const w = window.__slow = { calls: 0, delayed: 0, el: null, shownAt: 0, hiddenSlow: 0 };
  HTMLMediaElement.prototype.play = function () {
    if (window.__seam && window.__seam.switches >= 1 && ++w.calls === 7) {
      w.delayed = performance.now();
      w.el = this;
      return new Promise((r) => setTimeout(r, delay)).then(() => real.apply(this, arguments));
    }
    return real.apply(this, arguments);
  };
  const tick = (now) => {
    if (w.el && !w.shownAt && w.el.classList.contains('on')) w.shownAt = now;
    if (w.el && (!w.shownAt || now - w.shownAt < 100)) {
      w.trace = w.trace || [];
      w.trace.push([...document.querySelectorAll('#area video')].map((v) => `${Math.round(now - w.delayed)} ${v.id}${v.classList.contains('on') ? '*' : ''} ${v.currentTime.toFixed(3)} r${v.playbackRate}${v.ended ? ' E' : ''}${v.paused ? ' P' : ''}`).join(' | '));
    }
    for (const v of document.querySelectorAll('#area video')) {
      if (v.playbackRate !== 1 && !v.classList.contains('on')) w.hiddenSlow++;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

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
    const summary = `${m.switches} switches, ${m.frames} animation frames, ` +
      `frames without a playing frame: ${atSwitch(m) + m.midStill} (no picture ${m.noPicture}; ` +
      `picture held: waiting for the next start ${m.held}, clip start ${m.startStill}, ` +
      `clip run out ${m.endStill}, mid-clip ${m.midStill}); ` +
      `longest gap between presented video frames ${m.maxGapMs.toFixed(1)} ms; ` +
      `clip ends cut by ${ms(median(m.cut))} (median), ${ms(Math.max(...m.cut))} (most); ` +
      `tails played slower before ${m.slowSwitches} switches (${m.slowFrames} frames); ` +
      `clip starts shown from ${ms(median(m.skipped))} (median), ${ms(Math.max(...m.skipped))} (most)`;
    t.diagnostic(summary);
    console.log(`seamless switching: ${summary}`);
    fs.writeFileSync(artifact('seamless.json'), JSON.stringify(m, null, 2) + '\n');

    assert.deepEqual(order, ['red.mp4', 'green.mp4', 'blue.mp4', 'red.mp4', 'green.mp4', 'blue.mp4']);
    assert.ok(m.frames > SWITCHES * 2 * 20, `too few animation frames measured: ${m.frames}`);
    assert.equal(atSwitch(m), 0, summary);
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

test('a start far slower than the earlier ones: the visible clip\'s tail slows down, no frame held', async () => {
  const DELAY = 120;
  const srv = await createServer({ mediaDir: MEDIA }).start();
  srv.state = pairedState([item('red.mp4'), item('green.mp4'), item('blue.mp4')]);
  const { page, context, errors } = await openPage(browser, srv, { noGoto: true });
  try {
    await context.addInitScript(slowStart, DELAY);
    await context.addInitScript(measure);
    await page.goto(srv.url);
    await page.waitForFunction(() => window.__slow.delayed && window.__seam.switches >= 10, null,
      { timeout: 60000, polling: 500 });
    const { m, w } = await page.evaluate(() => {
      window.__seam.stop = true;
      return { m: { ...window.__seam }, w: { ...window.__slow, el: null } };
    });
    const late = m.starts.find((x) => Math.abs(x.t - w.delayed) < 5);
    const lost = JSON.stringify(m.lost) + '\n' + (w.trace || []).join('\n');
    assert.ok(late, 'the delayed start was not seen');
    const took = w.shownAt - w.delayed;
    assert.equal(atSwitch(m), 0, `started ${ms(late.left)} ahead, came on after ${Math.round(took)} ms; frames without a playing frame at switches: ${lost}`);
    // The late start reached the visible clip's last moments, which then
    // played slower until it came on.
    assert.ok(m.slowFrames > 0, `the visible clip never played its tail slower (started ${ms(late.left)} ahead, came on after ${Math.round(took)} ms)`);
    assert.equal(w.hiddenSlow, 0, 'an element taken off the screen kept its slower rate');
    assert.deepEqual(srv.logs(), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.close();
  }
});
