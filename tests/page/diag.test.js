'use strict';
// The technician's page served by the real worker binary: what it shows of a
// paired worker with a cache and a log, on a phone-sized window; that the
// device token appears nowhere; that log text stays text; and that a request
// naming another host is refused.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, openPage, until, artifact } = require('./lib/browser');

const ROOT = path.resolve(__dirname, '..', '..');
const BIN = path.resolve(ROOT, process.env.KP_PLAYER_BIN || 'build/linux/KovalendraPlayer');
const TOKEN = 'tok-SECRET-5e1f0a77c3';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const { freePort } = require('./lib/net');

// A GET with the Host header given, as another site's page would send it.
function getWithHost(port, target, host) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', () => resolve(null));
    req.end();
  });
}

function prepareData(dir) {
  fs.mkdirSync(path.join(dir, 'videos'));
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify({
    server: 'http://127.0.0.1:9', device_id: 'linux-testbox-0a1b2c3d', pairing_code: '482913',
    location_code: 'SHOP-17', device_token: TOKEN,
  }));
  fs.writeFileSync(path.join(dir, 'playlist.json'), JSON.stringify([
    { id: 1, filename: 'a.mp4', label: 'Ролик А', file_hash: '', order_index: 0, time_start: '',
      time_end: '', local: '1_a.mp4' },
  ]));
  fs.writeFileSync(path.join(dir, 'videos', '1_a.mp4'), Buffer.alloc(3 * 1024 * 1024, 1));
  fs.writeFileSync(path.join(dir, 'videos', '7_old.mp4'), Buffer.alloc(2048, 1));
  // Outside text in the log: markup that must stay text, and the token.
  fs.writeFileSync(path.join(dir, 'player.log'),
    '2026/03/05 09:00:00 экран: <img src=x onerror="window.__pwned=1"> ' + TOKEN + '\n');
}

test('the technician page shows the worker, hides the token and checks the Host', async () => {
  assert.ok(fs.existsSync(BIN), `worker binary not found: ${BIN} (set KP_PLAYER_BIN)`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-diag-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-diag-home-'));
  prepareData(dataDir);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}/`;
  const output = [];
  const worker = spawn(BIN, ['-worker', '-no-browser', '-portable', '-data-dir', dataDir, '-port', String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config') } });
  worker.stdout.on('data', (d) => output.push(String(d)));
  worker.stderr.on('data', (d) => output.push(String(d)));
  const exited = new Promise((resolve) => worker.on('exit', (code) => resolve(code)));
  let ctx;
  try {
    const ping = await until(async () => {
      if (worker.exitCode !== null) throw new Error(`worker ended with ${worker.exitCode}:\n${output.join('')}`);
      const r = await fetch(base + 'ping').catch(() => null);
      return r && r.status === 200 && (await r.text());
    }, { timeout: 20000, step: 100, what: 'the worker to answer /ping' });
    const version = ping.replace('kovalendra-player ', '');

    const json = await (await fetch(base + 'diag.json')).text();
    assert.ok(!json.includes(TOKEN), 'the token is not in the document');
    assert.ok(!json.includes('<'), 'markup characters are escaped in the document');

    ctx = await openPage(browser, { url: base + 'diag' }, { viewport: { width: 360, height: 740 }, dpr: 2 });
    const p = ctx.page;
    await p.waitForFunction(() => document.querySelector('#binding dd') !== null, null, { timeout: 10000 });

    const text = await p.locator('main').innerText();
    for (const want of [version, dataDir, 'SHOP-17', 'linux-testbox-0a1b2c3d', 'http://127.0.0.1:9',
      'привязан к точке', 'свободно из', '1_a.mp4', '7_old.mp4', '3,0 МБ', 'браузер плеера не запущен',
      'защиты пока ничего не делали', '=== KovalendraPlayer']) {
      assert.ok(text.includes(want), `the page shows "${want}"`);
    }
    const rows = await p.locator('#cache tr').evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(rows.slice(1), ['1_a.mp4 3,0 МБ да', '7_old.mp4 2,0 КБ нет']);

    // The log line is shown as text: no element made of it, no script run.
    const logText = await p.locator('#log').textContent();
    assert.ok(logText.includes('экран: <img src=x onerror="window.__pwned=1"> •••'), logText);
    assert.equal(await p.locator('#log img').count(), 0);
    assert.equal(await p.evaluate(() => window.__pwned), undefined);

    const html = await p.content();
    assert.ok(!html.includes(TOKEN), 'the token is not on the page');

    // Phone-sized: nothing runs off the side of the window.
    const widths = await p.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
    assert.ok(widths.page <= widths.window, `page ${widths.page}px wide in a ${widths.window}px window`);
    const shot = artifact('diag-phone.png');
    await p.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 10000);
    assert.deepEqual(ctx.errors, []);

    for (const target of ['/diag', '/diag.json']) {
      const r = await getWithHost(port, target, `rebind.example:${port}`);
      assert.equal(r && r.status, 403, target);
      assert.equal(r.body, 'forbidden\n');
    }
  } finally {
    if (ctx) await ctx.context.close();
    if (worker.exitCode === null) {
      await fetch(base + 'quit', { method: 'POST' }).catch(() => {});
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
      if (code === 'timeout') worker.kill('SIGKILL');
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
});
