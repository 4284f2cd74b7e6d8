'use strict';
// The page served by the real worker binary: the setup screen appears and an
// address sent through the form moves the page on to the pairing screen.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openPage, until } = require('./lib/browser');

const ROOT = path.resolve(__dirname, '..', '..');
const BIN = path.resolve(ROOT, process.env.KP_PLAYER_BIN || 'build/linux/KovalendraPlayer');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const { freePort } = require('./lib/net');

async function get(url) {
  try {
    const r = await fetch(url);
    return { status: r.status, body: await r.text() };
  } catch {
    return null;
  }
}

test('the worker serves the page: setup screen, then pairing after a good address', async () => {
  assert.ok(fs.existsSync(BIN), `worker binary not found: ${BIN} (set KP_PLAYER_BIN)`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-worker-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  const output = [];
  const worker = spawn(BIN, ['-worker', '-no-browser', '-data-dir', dataDir, '-port', String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  worker.stdout.on('data', (d) => output.push(String(d)));
  worker.stderr.on('data', (d) => output.push(String(d)));
  const exited = new Promise((resolve) => worker.on('exit', (code) => resolve(code)));
  let ctx;
  try {
    await until(async () => {
      if (worker.exitCode !== null) throw new Error(`worker ended with ${worker.exitCode}:\n${output.join('')}`);
      const r = await get(base + 'ping');
      return r && r.status === 200 && r.body.startsWith('kovalendra-player');
    }, { timeout: 20000, step: 100, what: 'the worker to answer /ping' });

    const page = await get(base);
    assert.equal(page.body, fs.readFileSync(path.join(ROOT, 'src/localserver/web/index.html'), 'utf8'),
      'the page is served byte for byte');

    ctx = await openPage(browser, { url: base });
    const p = ctx.page;
    await p.waitForSelector('#setup.on', { timeout: 10000 });
    await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'serverInput');

    await p.fill('#serverInput', 'http://127.0.0.1:9/');
    await p.click('#setup button');
    await p.waitForSelector('#pairing.on', { timeout: 10000 });
    assert.equal(await p.locator('#setupErr').textContent(), '');
    assert.equal(await p.locator('#pairServer').textContent(), 'http://127.0.0.1:9');
    assert.match(await p.locator('#pairCode').textContent(), /^\d{6}$/);
    assert.notEqual(await p.locator('#pairDevice').textContent(), '');
    assert.deepEqual(ctx.errors, []);
  } finally {
    if (ctx) await ctx.context.close();
    if (worker.exitCode === null) {
      await fetch(base + 'quit', { method: 'POST' }).catch(() => {});
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
      if (code === 'timeout') worker.kill('SIGKILL');
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
