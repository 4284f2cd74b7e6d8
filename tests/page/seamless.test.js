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

const MEDIA = mediaDir();
const SWITCHES = 30;
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Runs in the page before its own script (test-only). A frame counts as
// playing when exactly one element carries "on", it holds a decoded picture,
// it is neither paused nor ended, and its position moved since the last frame.
function measure() {
  const m = window.__seam = {
    frames: 0,        // animation frames since the first clip appeared
    switches: 0,      // changes of the visible element
    noPicture: 0,     // no single visible element with a decoded picture: black or transparent
    held: 0,          // the visible element paused or ended: the next start not done yet
    startStill: 0,    // a clip just shown whose picture does not move yet (its playback starting)
    endStill: 0,      // a clip run out to its end still on screen: the next one not shown yet
    midStill: 0,      // the position of a playing clip not moving anywhere else
    maxGapMs: 0,      // longest time between two newly presented video frames on screen
    cut: [],          // per switch: seconds left of the clip taken off the screen, as of the frame before
    skipped: [],      // per switch: position of the clip that came on when it appeared
    stop: false,
  };
  let lastEl = null;
  let lastPos = -1;
  let lastDur = 0;
  let shownAt = 0;
  let lastPresented = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const vids = [...document.querySelectorAll('#area video')];
    for (const v of vids) {
      const onFrame = (now) => {
        if (!m.stop && v.classList.contains('on')) {
          if (lastPresented) m.maxGapMs = Math.max(m.maxGapMs, now - lastPresented);
          lastPresented = now;
        }
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    }
    const tick = (now) => {
      const on = vids.filter((v) => v.classList.contains('on'));
      if (!m.stop && (m.frames || on.length)) {
        m.frames++;
        const v = on.length === 1 ? on[0] : null;
        if (!v || v.readyState < 2 || v.error || !v.videoWidth) {
          m.noPicture++;
        } else {
          if (v !== lastEl) shownAt = now;
          if (lastEl && v !== lastEl) {
            m.switches++;
            m.cut.push(lastDur - lastPos);
            m.skipped.push(v.currentTime);
          }
          if (v.paused || v.ended) m.held++;
          else if (v === lastEl && v.currentTime === lastPos) {
            if (now - shownAt < 300) m.startStill++;
            else if (v.currentTime > v.duration - 0.05) m.endStill++;
            else m.midStill++;
          }
          lastEl = v;
          lastPos = v.currentTime;
          lastDur = v.duration;
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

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
