'use strict';
// Measures switching between clips: on every animation frame, does the video
// element that carries "on" present a playing frame? Runs over at least 30
// switches of 2-second clips and prints the counts; a frame without any
// picture (black) fails the test.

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
    startStill: 0,    // a clip's first picture not moving yet while its playback starts
    midStill: 0,      // the position not moving later in a clip
    maxGapMs: 0,      // longest time between two newly presented video frames on screen
    stop: false,
  };
  let lastEl = null;
  let lastPos = -1;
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
    const tick = () => {
      const on = vids.filter((v) => v.classList.contains('on'));
      if (!m.stop && (m.frames || on.length)) {
        m.frames++;
        const v = on.length === 1 ? on[0] : null;
        if (!v || v.readyState < 2 || v.error || !v.videoWidth) {
          m.noPicture++;
        } else {
          if (lastEl && v !== lastEl) m.switches++;
          if (v.paused || v.ended) m.held++;
          else if (v === lastEl && v.currentTime === lastPos) {
            if (v.currentTime < 0.1) m.startStill++; else m.midStill++;
          }
          lastEl = v;
          lastPos = v.currentTime;
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

test(`a picture on every frame over ${SWITCHES} switches of 2-second clips, measured`, async (t) => {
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
    const without = m.noPicture + m.held + m.startStill + m.midStill;
    const summary = `${m.switches} switches, ${m.frames} animation frames, ` +
      `frames without a playing frame: ${without} (no picture ${m.noPicture}; picture held: ` +
      `waiting for the next start ${m.held}, clip start ${m.startStill}, mid-clip ${m.midStill}); ` +
      `longest gap between presented video frames ${m.maxGapMs.toFixed(1)} ms`;
    t.diagnostic(summary);
    console.log(`seamless switching: ${summary}`);
    fs.writeFileSync(artifact('seamless.json'), JSON.stringify(m, null, 2) + '\n');

    assert.deepEqual(order, ['red.mp4', 'green.mp4', 'blue.mp4', 'red.mp4', 'green.mp4', 'blue.mp4']);
    assert.ok(m.frames > SWITCHES * 2 * 20, `too few animation frames measured: ${m.frames}`);
    assert.equal(m.noPicture, 0, summary);
    // With the next clip preloaded the new element starts within a frame of
    // the old one ending; loading it only at the switch holds the last
    // picture for several frames at every switch.
    assert.ok(m.held <= m.switches, summary);
    assert.deepEqual(srv.logs(), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.close();
  }
});
