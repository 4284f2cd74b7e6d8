'use strict';
// The whole player on a virtual X screen: the demo backend with three solid
// colour clips, the player started as the guardian from a copy of the build,
// its own kiosk browser (Debian's chromium) read over its debugging port, and
// the X screen itself read back pixel by pixel. The steps run in order and
// share one player: pairing and playback, opening hours, the LED area, a
// killed worker, a lost backend, and a clean stop that leaves nothing behind.

const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { until, sleep, near, artifact } = require('./lib/browser');
const { mediaDir, RGB } = require('./lib/media');

const ROOT = path.resolve(__dirname, '..', '..');
const PLAYER_BIN = path.resolve(ROOT, process.env.KP_PLAYER_BIN || 'build/linux/KovalendraPlayer');
const BACKEND_BIN = path.resolve(ROOT, process.env.KP_DEVBACKEND_BIN || 'build/linux/tools/devbackend/kp-devbackend');
const CHROMIUM = process.env.KP_CHROMIUM || '/usr/bin/chromium';
const W = 1280;
const H = 720;
// The player's pause between good playlist syncs (its smallest allowed value)
// and the page's poll of /state.
const SYNC_SEC = 10;
const POLL_SEC = 2;
const CLIPS = ['red.mp4', 'green.mp4', 'blue.mp4'];

// Every process this file starts carries this tag in its environment, and so
// do their children (the worker, the browser and its helpers): /proc tells
// ours apart from other people's chromium on the same machine.
const RUN_TAG = `KP_SYSTEM_RUN=${process.pid}-${crypto.randomBytes(4).toString('hex')}`;

const run = {
  tmp: '', appDir: '', dataDir: '', exe: '',
  display: '', xvfb: null, wm: null, backend: null, guardian: null,
  api: '', op: '', port: 0, cdpPort: 0, page: null, cdp: null,
  logs: { xvfb: [], wm: [], backend: [], guardian: [] },
};

// ---- processes --------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`);
  } catch {
    return null;
  }
}

// The live processes (zombies aside) that carry our tag, with their argv.
function ourProcesses() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const env = readProc(name, 'environ');
    if (!env || !env.toString('utf8').split('\0').includes(RUN_TAG)) continue;
    const stat = readProc(name, 'stat');
    if (stat && / Z /.test(stat.toString('utf8').replace(/^.*\)/, ')'))) continue;
    const argv = (readProc(name, 'cmdline') || Buffer.alloc(0)).toString('utf8').split('\0').filter(Boolean);
    out.push({ pid: Number(name), argv });
  }
  return out;
}

const isWorker = (p) => p.argv.includes('--worker') && p.argv[0] === run.exe;
const isGuardian = (p) => !p.argv.includes('--worker') && p.argv[0] === run.exe;
const isBrowserMain = (p) => /chrom/.test(path.basename(p.argv[0] || '')) &&
  p.argv.some((a) => a === `--user-data-dir=${path.join(run.dataDir, 'browser')}`) &&
  !p.argv.some((a) => a.startsWith('--type='));

function alive(pid) {
  const stat = readProc(pid, 'stat');
  return !!stat && !/ Z /.test(stat.toString('utf8').replace(/^.*\)/, ')'));
}

function startProcess(name, file, args, opts = {}) {
  const child = spawn(file, args, {
    env: { ...process.env, DISPLAY: run.display, [RUN_TAG.split('=')[0]]: RUN_TAG.split('=')[1] },
    stdio: opts.stdio || ['ignore', 'pipe', 'pipe'],
    detached: true,
    cwd: opts.cwd,
  });
  const log = run.logs[name];
  for (const s of [child.stdout, child.stderr]) if (s) s.on('data', (d) => log.push(String(d)));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function waitExit(child, ms) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return true;
  return Promise.race([child.exited.then(() => true), sleep(ms).then(() => false)]);
}

function tail(name, lines = 30) {
  return run.logs[name].join('').split('\n').slice(-lines).join('\n');
}

function playerLog(lines = 40) {
  try {
    return fs.readFileSync(path.join(run.dataDir, 'player.log'), 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '(no player.log)';
  }
}

// ---- the backend's operator interface ------------------------------------------------

async function operator(pathname, body, type) {
  const r = await fetch(run.op + pathname, {
    method: body === undefined ? 'GET' : 'POST',
    headers: body === undefined ? {} : { 'Content-Type': type },
    body,
    redirect: 'manual',
  });
  return { status: r.status, text: await r.text() };
}

async function putSettings(config) {
  const r = await operator('/settings.json', JSON.stringify(config), 'application/json');
  assert.equal(r.status, 200, `settings refused: ${r.text}`);
}

const OPEN_ALL_WEEK = Array.from({ length: 7 }, () => [[0, 1440]]);
const CLOSED_ALL_WEEK = Array.from({ length: 7 }, () => []);

// ---- the screen and the page ---------------------------------------------------------

// One frame of the X screen as RGB bytes, read with ffmpeg's X11 grabber.
function grabScreen() {
  return new Promise((resolve, reject) => {
    execFile('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-f', 'x11grab',
      '-draw_mouse', '0', '-video_size', `${W}x${H}`, '-i', run.display, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { encoding: 'buffer', maxBuffer: W * H * 3 + 4096 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`screen grab failed: ${err.message} ${stderr}`));
      if (stdout.length !== W * H * 3) return reject(new Error(`screen grab: ${stdout.length} bytes`));
      resolve(stdout);
    });
  });
}

// A PNG of the X screen under tests/page/artifacts, for a failed step.
function saveScreen(name) {
  return new Promise((resolve) => {
    const file = artifact(`system-${name}.png`);
    execFile('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'x11grab',
      '-draw_mouse', '0', '-video_size', `${W}x${H}`, '-i', run.display, '-frames:v', '1', file], () => resolve(file));
  });
}

function pixel(shot, x, y) {
  const i = (y * W + x) * 3;
  return [shot[i], shot[i + 1], shot[i + 2]];
}

// The page the player's own browser shows, over its debugging port; a new
// connection when the browser was replaced.
async function playerPage() {
  if (run.page && !run.page.isClosed() && run.cdp && run.cdp.isConnected()) return run.page;
  return until(async () => {
    try {
      if (!run.cdp || !run.cdp.isConnected()) {
        run.cdp = await chromium.connectOverCDP(`http://127.0.0.1:${run.cdpPort}`, { timeout: 3000 });
      }
      for (const ctx of run.cdp.contexts()) {
        for (const p of ctx.pages()) {
          if (p.url().startsWith(`http://127.0.0.1:${run.port}/`)) {
            run.page = p;
            return p;
          }
        }
      }
    } catch {
      run.cdp = null;
    }
    return null;
  }, { timeout: 30000, step: 300, what: 'the player page in the player\'s browser' });
}

// The shown video element: its file, whether it plays and its position.
async function shownVideo() {
  const page = await playerPage();
  try {
    return await page.evaluate(() => {
      const v = document.querySelector('#area video.on');
      if (!v) return null;
      return { src: v.currentSrc || v.src, paused: v.paused, t: v.currentTime, d: v.duration || 0 };
    });
  } catch {
    run.page = null;  // the page went away with its browser
    return null;
  }
}

// Cache names begin with the backend's video id; the ids map to the clips.
let clipById = null;
async function clipOf(src) {
  if (!clipById) {
    const view = JSON.parse((await operator('/state.json')).text);
    clipById = new Map(view.videos.map((v) => [String(v.id), v.file]));
  }
  const name = decodeURIComponent(String(src).split('/').pop());
  return clipById.get(name.split('_')[0]) || null;
}

// Whether the shown video advances: two readings apart, either later in the
// same clip or already on the next one, and never paused.
async function advancing() {
  const a = await shownVideo();
  await sleep(700);
  const b = await shownVideo();
  return !!(a && b && !a.paused && !b.paused && (a.src !== b.src || b.t > a.t + 0.2));
}

// Reads the screen while one clip is well inside its running time (the same
// clip before and after the grab, away from its switches) and returns the
// clip with the colours at the points.
async function screenDuringClip(points) {
  let last = 'no reading';
  return until(async () => {
    const a = await shownVideo();
    if (!a || a.paused || a.t < 0.3) {
      last = `shown video: ${JSON.stringify(a)}`;
      return null;
    }
    const shot = await grabScreen();
    const b = await shownVideo();
    if (!b || b.src !== a.src || b.paused || (b.d && b.t > b.d - 0.3)) {
      last = `clip changed during the grab: ${JSON.stringify([a, b])}`;
      return null;
    }
    return { clip: await clipOf(a.src), colors: points.map(([x, y]) => pixel(shot, x, y)) };
  }, { timeout: 15000, step: 100, what: 'a steady clip on screen' }).catch((e) => {
    throw new Error(`${e.message}; last: ${last}`);
  });
}

// Polls until the screen at the points shows the playing clip's colour and
// every point of `black` is black.
async function untilClipOnScreen(inside, black = [], timeout = 20000) {
  let last;
  await until(async () => {
    last = await screenDuringClip([...inside, ...black]);
    const want = RGB[last.clip];
    return want &&
      last.colors.slice(0, inside.length).every((c) => near(c, want)) &&
      last.colors.slice(inside.length).every((c) => near(c, [0, 0, 0], 24));
  }, { timeout, step: 200, what: 'the clip\'s colour on the X screen' }).catch(async (e) => {
    const file = await saveScreen('clip');
    throw new Error(`${e.message}; last: ${JSON.stringify(last)}; screen in ${file}\n${playerLog()}`);
  });
  return last;
}

const CENTRE = [W / 2, H / 2];
const SPREAD = [[40, 40], [W - 40, 40], CENTRE, [40, H - 40], [W - 40, H - 40]];

async function untilScreenBlack(timeout) {
  const started = Date.now();
  let last;
  await until(async () => {
    const shot = await grabScreen();
    last = SPREAD.map(([x, y]) => pixel(shot, x, y));
    return last.every((c) => near(c, [0, 0, 0], 24));
  }, { timeout, step: 250, what: 'a black X screen' }).catch(async (e) => {
    const file = await saveScreen('black');
    throw new Error(`${e.message}; last: ${JSON.stringify(last)}; screen in ${file}\n${playerLog()}`);
  });
  return Date.now() - started;
}

// ---- set-up and clean-up ---------------------------------------------------------------

before(async () => {
  for (const f of [PLAYER_BIN, BACKEND_BIN, CHROMIUM]) assert.ok(fs.existsSync(f), `missing: ${f}`);
  run.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-system-'));
  run.appDir = path.join(run.tmp, 'app');
  run.dataDir = path.join(run.tmp, 'data');
  run.exe = path.join(run.appDir, path.basename(PLAYER_BIN));

  // The X server picks a free display itself and names it on fd 3.
  run.xvfb = startProcess('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${W}x${H}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  run.display = await new Promise((resolve, reject) => {
    let text = '';
    run.xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    run.xvfb.on('exit', () => reject(new Error(`Xvfb ended:\n${tail('xvfb')}`)));
    setTimeout(() => reject(new Error('Xvfb named no display in 15 s')), 15000);
  });

  // A window manager, as on a real desktop: it grants the kiosk window the
  // whole screen.
  run.wm = startProcess('wm', 'matchbox-window-manager', ['-use_titlebar', 'no']);

  const backendDir = path.join(run.tmp, 'backend');
  fs.mkdirSync(path.join(backendDir, 'videos'), { recursive: true });
  const media = mediaDir();
  for (const c of CLIPS) fs.copyFileSync(path.join(media, c), path.join(backendDir, 'videos', c));
  run.backend = startProcess('backend', BACKEND_BIN, ['--dir', backendDir, '--port', '0', '--operator-port', '0']);
  await until(() => {
    if (run.backend.exitCode !== null) throw new Error(`kp-devbackend ended:\n${tail('backend')}`);
    const text = run.logs.backend.join('');
    const api = /^api (\S+)$/m.exec(text);
    const op = /^operator (\S+)$/m.exec(text);
    if (!api || !op) return false;
    run.api = api[1];
    run.op = op[1];
    return true;
  }, { timeout: 10000, what: 'the demo backend\'s addresses' });
  // Settings for the whole run: open all week, full screen.
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });

  run.port = await freePort();
  run.cdpPort = await freePort();
  fs.mkdirSync(run.appDir);
  fs.copyFileSync(PLAYER_BIN, run.exe);
  fs.chmodSync(run.exe, 0o755);
  const browserArgs = [`--remote-debugging-port=${run.cdpPort}`, '--disable-gpu', '--disable-dev-shm-usage',
    '--disable-background-networking', '--disable-component-update', '--password-store=basic'];
  if (process.getuid() === 0) browserArgs.unshift('--no-sandbox');
  fs.writeFileSync(path.join(run.appDir, 'config.json'), JSON.stringify({
    server: run.api, port: run.port, sync_interval_sec: SYNC_SEC, browser: CHROMIUM,
    browser_args: browserArgs, autostart: false, update: false,
  }, null, 2));
  run.guardian = startProcess('guardian', run.exe,
    ['-portable', '-data-dir', run.dataDir, '-port', String(run.port), '-server', run.api], { cwd: run.appDir });
});

// Ends whatever is still running, in order, whatever state the steps left.
async function stopEverything() {
  if (run.cdp) await run.cdp.close().catch(() => {});
  run.cdp = null;
  if (run.guardian && !(await waitExit(run.guardian, 0))) {
    try { process.kill(run.guardian.pid, 'SIGTERM'); } catch { /* gone */ }
    await waitExit(run.guardian, 10000);
  }
  for (let i = 0; i < 3; i++) {
    const keep = [run.xvfb?.pid, run.wm?.pid, run.backend?.pid];
    const left = ourProcesses().filter((p) => !keep.includes(p.pid));
    if (!left.length) break;
    for (const p of left) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    await sleep(300);
  }
  for (const child of [run.backend, run.wm, run.xvfb]) {
    if (!child || (await waitExit(child, 0))) continue;
    try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
    if (!(await waitExit(child, 5000))) try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ }
    await waitExit(child, 5000);
  }
}

after(async () => {
  await stopEverything();
  const left = ourProcesses();
  for (const p of left) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
  if (run.tmp) fs.rmSync(run.tmp, { recursive: true, force: true });
  assert.deepEqual(left, [], 'processes left after the run');
});

// ---- the steps ---------------------------------------------------------------------------

test('pairing by the code on screen, then the playlist downloads and plays', async (t) => {
  const started = Date.now();
  const page = await playerPage();
  const code = await until(async () => {
    const text = await page.locator('#pairing.on #pairCode').textContent({ timeout: 1000 }).catch(() => '');
    return /^\d{6}$/.test(text) && text;
  }, { timeout: 30000, step: 300, what: 'a pairing code on the page' });
  // The code is the one the backend knows, not yet claimed.
  const view = JSON.parse((await operator('/state.json')).text);
  assert.ok(view.codes.some((c) => c.code === code && !c.claimed), `backend codes: ${JSON.stringify(view.codes)}`);

  const claimed = await operator('/claim', `code=${code}`, 'application/x-www-form-urlencoded');
  assert.equal(claimed.status, 303, claimed.text);
  const wrong = await operator('/claim', 'code=000000', 'application/x-www-form-urlencoded');
  assert.equal(wrong.status, 400, 'a code that never registered is refused');

  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  // Every clip of the playlist reaches the screen in its own colour.
  const seen = new Set();
  await until(async () => {
    const { clip } = await untilClipOnScreen(SPREAD);
    seen.add(clip);
    return seen.size === CLIPS.length;
  }, { timeout: 40000, step: 300, what: `all clips on screen (seen ${[...seen]})` });
  t.diagnostic(`paired and all ${CLIPS.length} clips shown in ${Date.now() - started} ms`);
});

test('closed hours turn the screen black within a sync and a poll; opening hours bring the video back', async (t) => {
  await untilClipOnScreen([CENTRE]);
  await putSettings({ black_outside: true, hours: CLOSED_ALL_WEEK });
  const limit = (SYNC_SEC + POLL_SEC + 5) * 1000;
  const tookBlack = await untilScreenBlack(limit);
  // Black for a while, not a switch between clips.
  await sleep(1500);
  await untilScreenBlack(100);
  const videos = await (await playerPage()).evaluate(() => Array.from(document.querySelectorAll('#area video'))
    .map((v) => ({ id: v.id, on: v.classList.contains('on'), paused: v.paused, src: v.getAttribute('src'), t: v.currentTime })));
  assert.ok(videos.every((v) => v.paused && !v.on), `no video plays while the point is closed: ${JSON.stringify(videos)}`);

  const reopened = Date.now();
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });
  await untilClipOnScreen([CENTRE], [], limit);
  assert.ok(await advancing(), 'the video plays again');
  t.diagnostic(`black after ${tookBlack} ms, picture back after ${Date.now() - reopened} ms`);
});

test('an LED area shows the video only inside its rectangle', async () => {
  const area = { x: 160, y: 120, w: 480, h: 270 };
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK, area: { ...area, fit: 'stretch', monitor: 0 } });
  const inside = [[area.x + 6, area.y + 6], [area.x + area.w / 2, area.y + area.h / 2],
    [area.x + area.w - 7, area.y + area.h - 7]];
  const outside = [[area.x - 6, area.y - 6], [area.x + area.w + 6, area.y + area.h / 2],
    [area.x + area.w / 2, area.y + area.h + 6], CENTRE.map((v) => v + 300).map((v, i) => Math.min(v, [W, H][i] - 10)),
    [W - 20, 20], [20, H - 20]];
  await untilClipOnScreen(inside, outside, (SYNC_SEC + POLL_SEC + 5) * 1000);

  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });
  await untilClipOnScreen([CENTRE, [20, 20], [W - 20, H - 20]], [], (SYNC_SEC + POLL_SEC + 5) * 1000);
});

test('a killed worker is started again by the guardian and the picture returns', async (t) => {
  const workers = ourProcesses().filter(isWorker);
  assert.equal(workers.length, 1, `one worker: ${JSON.stringify(ourProcesses())}`);
  const browsers = ourProcesses().filter(isBrowserMain);
  assert.equal(browsers.length, 1, `one browser: ${JSON.stringify(browsers)}`);
  const guardian = ourProcesses().filter(isGuardian);
  assert.deepEqual(guardian.map((p) => p.pid), [run.guardian.pid]);

  const killed = Date.now();
  process.kill(workers[0].pid, 'SIGKILL');
  const next = await until(() => ourProcesses().find((p) => isWorker(p) && p.pid !== workers[0].pid),
    { timeout: 15000, step: 100, what: 'a new worker' });
  // The new worker closes the browser the old one left and opens its own.
  await until(() => !alive(browsers[0].pid), { timeout: 20000, step: 200, what: 'the old browser to end' });
  const nextBrowser = await until(() => ourProcesses().find(isBrowserMain),
    { timeout: 30000, step: 200, what: 'a new browser' });
  assert.notEqual(nextBrowser.pid, browsers[0].pid);
  run.page = null;
  await until(advancing, { timeout: 45000, step: 300, what: 'playback in the new browser' });
  await untilClipOnScreen([CENTRE]);
  assert.ok(alive(run.guardian.pid), 'the guardian stays');
  assert.ok(alive(next.pid), 'the new worker stays');
  t.diagnostic(`picture back ${Date.now() - killed} ms after the kill`);
});

test('without the backend the video plays on from the cache and the overlay says so', async (t) => {
  const cut = Date.now();
  process.kill(run.backend.pid, 'SIGKILL');
  assert.ok(await waitExit(run.backend, 5000), 'the demo backend ended');
  const state = async () => {
    try {
      return await (await fetch(`http://127.0.0.1:${run.port}/state`)).json();
    } catch {
      return null;
    }
  };
  await until(async () => (await state())?.last_error === 'Нет связи с сервером',
    { timeout: (SYNC_SEC + 25) * 1000, step: 500, what: 'the worker to notice the lost backend' });
  assert.ok(await advancing(), 'the video still plays');
  await untilClipOnScreen([CENTRE]);

  const page = await playerPage();
  await page.keyboard.press('F2');
  await page.waitForSelector('#overlay.on', { timeout: 5000 });
  await until(async () => (await page.locator('#ovNet').textContent()) === 'Нет связи с сервером',
    { timeout: (POLL_SEC + 3) * 1000, what: 'the overlay\'s connection line' });
  assert.ok(await advancing(), 'the video plays behind the overlay');
  await page.keyboard.press('Escape');
  t.diagnostic(`offline noticed ${Date.now() - cut} ms after the backend ended`);
});

test('stopping the guardian ends the worker and the browser; nothing of the run is left', async () => {
  if (run.cdp) await run.cdp.close().catch(() => {});
  run.cdp = null;
  process.kill(run.guardian.pid, 'SIGTERM');
  assert.ok(await waitExit(run.guardian, 15000), `the guardian ends on SIGTERM\n${playerLog()}`);
  const result = await run.guardian.exited;
  assert.deepEqual(result, { code: 0, signal: null });
  await until(() => !ourProcesses().some((p) => isWorker(p) || isBrowserMain(p)),
    { timeout: 10000, step: 200, what: 'worker and browser to end' });
  // Helpers of the browser included: only the X server and its window
  // manager are ours now.
  let left;
  await until(() => (left = ourProcesses()).every((p) => p.pid === run.xvfb.pid || p.pid === run.wm.pid),
    { timeout: 10000, step: 200, what: 'the browser\'s helpers to end' }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(left)}`);
  });
  for (const child of [run.wm, run.xvfb]) {
    process.kill(child.pid, 'SIGTERM');
    assert.ok(await waitExit(child, 10000), `${child.spawnfile} ends`);
  }
  assert.deepEqual(ourProcesses(), []);
});
