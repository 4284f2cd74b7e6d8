'use strict';
// Debian's chromium driven by playwright-core, kept off the network, with a
// fresh profile per launch.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KP_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, '..', 'artifacts');

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage', '--password-store=basic',
];

// autoplay true: sound may start without a gesture (a kiosk window as the
// worker opens it); false: the browser's default policy, which refuses sound.
async function launch({ autoplay = true } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-chromium-'));
  const args = [...FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--no-startup-window'];
  if (autoplay) args.push('--autoplay-policy=no-user-gesture-required');
  const browser = await chromium.launch({
    executablePath: CHROMIUM, ignoreDefaultArgs: true, args, timeout: 60000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// Test-only instrumentation, added before the page's own script runs: it
// records every moment a video element becomes the visible one and whether
// the context menu was suppressed. The shipped page knows nothing of it.
function instrument() {
  window.__kp = { shows: [], menus: [] };
  document.addEventListener('DOMContentLoaded', () => {
    for (const v of document.querySelectorAll('#area video')) {
      let was = false;
      new MutationObserver(() => {
        const on = v.classList.contains('on');
        if (on && !was) window.__kp.shows.push({ id: v.id, key: v.dataset.key || '' });
        was = on;
      }).observe(v, { attributes: true, attributeFilter: ['class'] });
    }
  });
  window.addEventListener('contextmenu', (e) => window.__kp.menus.push(e.defaultPrevented));
}

async function openPage(browser, srv, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 720 },
    deviceScaleFactor: opts.dpr || 1,
  });
  await context.addInitScript(instrument);
  if (opts.clock) await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (!opts.noGoto) await page.goto(srv.url);
  return { page, context, errors };
}

// Polls fn (sync or async) until it returns a truthy value.
async function until(fn, { timeout = 10000, step = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Shown item keys, in order, as recorded by the instrumentation.
async function shows(page) {
  return page.evaluate(() => window.__kp.shows.map((s) => ({ ...s })));
}

// The RGB colour of screen points in a PNG screenshot, read back through a
// canvas in a scratch page of the same browser.
async function pixels(context, png, points) {
  const scratch = await context.newPage();
  try {
    return await scratch.evaluate(async ({ data, points }) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + data;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }, { data: png.toString('base64'), points });
  } finally {
    await scratch.close();
  }
}

function near(rgb, want, tol = 40) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = { launch, openPage, until, sleep, shows, pixels, near, artifact };
