'use strict';
// A player page in the browser against a test server of its own, and what the
// page has shown: helpers of the page tests.

const assert = require('node:assert/strict');
const { createServer } = require('./server');
const { mediaDir } = require('./media');
const { openPage, shows } = require('./browser');

const MEDIA = mediaDir();

// Opens a page of browser against a test server in the given state (opts:
// stateMode and mediaDelay for the server, the rest for openPage); fn gets the
// server and the page; script errors on the page fail the test.
async function withPage(browser, state, opts, fn) {
  const srv = await createServer({ mediaDir: MEDIA }).start();
  srv.state = state;
  if (opts.stateMode) srv.stateMode = opts.stateMode;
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

module.exports = { MEDIA, withPage, name, shownNames, waitShows, visible };
