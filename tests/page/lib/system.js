'use strict';
// The whole player on a virtual X screen, for the system tests: an X server
// with a window manager, the demo backend with solid colour clips, the player
// started as the guardian from a copy of the build with its own kiosk browser
// (Debian's chromium) read over its debugging port, and the X screen read back
// pixel by pixel. One run per test file.

const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { until, sleep, near, artifact } = require('./browser');
const { mediaDir, RGB } = require('./media');

const ROOT = path.resolve(__dirname, '..', '..', '..');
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
  backendDir: '',
  logs: { xvfb: [], wm: [], backend: [], guardian: [] },
};

// ---- processes --------------------------------------------------------------------

const { freePort } = require('./net');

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

// Every live process below any of the given ones. Chromium's zygote children
// carry neither the run's tag nor their arguments apart (their command line
// is one string): argv may hold a single element.
function descendantsOf(roots) {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, 'stat');
    const cmd = readProc(name, 'cmdline');
    if (!stat || !cmd) continue;
    const fields = stat.toString('utf8').replace(/^.*\)\s*/, '').split(' ');
    if (fields[0] === 'Z') continue;
    all.set(Number(name), { pid: Number(name), ppid: Number(fields[1]),
      argv: cmd.toString('utf8').split('\0').filter(Boolean) });
  }
  const top = new Set(roots);
  return [...all.values()].filter((p) => {
    for (let q = p, hops = 0; q && hops < 16; q = all.get(q.ppid), hops++) if (top.has(q.ppid)) return true;
    return false;
  });
}

// The player's processes run from the copy in the run's folder, or from the
// copy that the guardian installed into the data folder.
// The player's own executable, or a release on trial beside it.
const isPlayer = (p) => !!run.tmp && (p.argv[0] || '').startsWith(run.tmp + path.sep) &&
  [path.basename(PLAYER_BIN), `${path.basename(PLAYER_BIN)}.trial`].includes(path.basename(p.argv[0]));
const isWorker = (p) => isPlayer(p) && p.argv.includes('--worker');
const isGuardian = (p) => isPlayer(p) && !p.argv.includes('--worker');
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
      '-draw_mouse', '0', '-video_size', `${W}x${H}`, '-i', run.display, '-frames:v', '1',
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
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
    const colors = points.map(([x, y]) => pixel(shot, x, y));
    if (!b || b.paused) {
      last = `shown video after the grab: ${JSON.stringify(b)}`;
      return null;
    }
    if (b.src === a.src && !(b.d && b.t > b.d - 0.3)) return { clip: await clipOf(a.src), colors };
    // A slow grab (a loaded machine) may span a switch: the screen then shows
    // one of the two clips, and the first point's colour says which.
    for (const src of [a.src, b.src]) {
      const clip = await clipOf(src);
      if (clip && RGB[clip] && near(colors[0], RGB[clip])) return { clip, colors };
    }
    last = `clip changed during the grab, the screen shows neither: ${JSON.stringify([a, b, colors[0]])}`;
    return null;
  }, { timeout: 15000, step: 100, what: 'a steady clip on screen' }).catch((e) => {
    throw new Error(`${e.message}; last: ${last}`);
  });
}

// The first pixel of the top and bottom `rows` rows of the X screen that is
// not the colour of one of the clips, or null when there is none: nothing of
// the browser's own (a bubble, a bar, a dialog) lies over the picture there.
// Any clip's colour counts, so that a grab across a switch of clips passes.
async function bandsOffClip(rows) {
  const shot = await grabScreen();
  const colors = CLIPS.map((c) => RGB[c]);
  for (let y = 0; y < H; y++) {
    if (y === rows) y = H - rows;
    for (let x = 0; x < W; x++) {
      const c = pixel(shot, x, y);
      if (!colors.some((want) => near(c, want))) return { x, y, color: c };
    }
  }
  return null;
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

// ---- set-up and clean-up ---------------------------------------------------------------

// An X server on the given display; resolves once it takes connections (it
// says so on fd 3), fails when it ends first (the number is taken) or names
// nothing in 15 s.
async function startXvfb(display) {
  const xvfb = startProcess('xvfb', 'Xvfb', [display, '-displayfd', '3', '-screen', '0', `${W}x${H}x24`,
    '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  try {
    await new Promise((resolve, reject) => {
      xvfb.stdio[3].on('data', (d) => { if (String(d).includes('\n')) resolve(); });
      xvfb.on('exit', () => reject(new Error(`Xvfb on ${display} ended:\n${tail('xvfb')}`)));
      setTimeout(() => reject(new Error(`Xvfb on ${display} took no connections in 15 s`)), 15000);
    });
  } catch (e) {
    try { process.kill(xvfb.pid, 'SIGKILL'); } catch { /* gone */ }
    throw e;
  }
  run.xvfb = xvfb;
}

// The X server with its window manager, in a fresh folder for the run.
async function startScreen() {
  for (const f of [PLAYER_BIN, BACKEND_BIN, CHROMIUM]) assert.ok(fs.existsSync(f), `missing: ${f}`);
  run.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kp-system-'));
  run.appDir = path.join(run.tmp, 'app');
  run.dataDir = path.join(run.tmp, 'data');
  run.exe = path.join(run.appDir, path.basename(PLAYER_BIN));

  // A display number of its own, away from the low numbers that other X
  // servers take (the lowest free one, with -displayfd) and from xvfb-run's
  // (99 upwards): killAndRestartScreen starts a new server on the same number,
  // which a server of another suite must not take in between.
  const first = 400 + crypto.randomInt(500);
  let lastError = null;
  for (let i = 0; i < 20 && !run.display; i++) {
    const display = `:${400 + (first - 400 + i * 37) % 500}`;
    try {
      await startXvfb(display);
      run.display = display;
    } catch (e) {
      lastError = e;
    }
  }
  if (!run.display) throw lastError;

  // A window manager, as on a real desktop: it grants the kiosk window the
  // whole screen.
  run.wm = startProcess('wm', 'matchbox-window-manager', ['-use_titlebar', 'no']);
}

// The X server killed as a power cut or a crash of the X session kills it,
// with its window manager, and a new one started on the same display (as the
// session comes back): whatever had a window there lost it.
async function killAndRestartScreen() {
  for (const child of [run.wm, run.xvfb]) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ }
    assert.ok(await waitExit(child, 10000), `${child.spawnfile} ends on SIGKILL`);
  }
  await startXvfb(run.display);
  run.wm = startProcess('wm', 'matchbox-window-manager', ['-use_titlebar', 'no']);
}

// The demo backend with the clips, open all week on the whole screen.
async function startBackend(extraArgs = []) {
  const backendDir = path.join(run.tmp, 'backend');
  run.backendDir = backendDir;
  fs.mkdirSync(path.join(backendDir, 'videos'), { recursive: true });
  const media = mediaDir();
  for (const c of CLIPS) fs.copyFileSync(path.join(media, c), path.join(backendDir, 'videos', c));
  run.backend = startProcess('backend', BACKEND_BIN,
    ['--dir', backendDir, '--port', '0', '--operator-port', '0', ...extraArgs]);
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
  await putSettings({ black_outside: true, hours: OPEN_ALL_WEEK });
}

// The player as the guardian, from a copy of the build with its config.json
// beside it. prepare(exe) may change the copy before it starts.
async function startPlayer({ args = ['-portable'], config = {}, prepare } = {}) {
  run.port = await freePort();
  run.cdpPort = await freePort();
  fs.mkdirSync(run.appDir);
  fs.copyFileSync(PLAYER_BIN, run.exe);
  fs.chmodSync(run.exe, 0o755);
  if (prepare) prepare(run.exe);
  const browserArgs = [`--remote-debugging-port=${run.cdpPort}`, '--disable-gpu', '--disable-dev-shm-usage',
    '--disable-background-networking', '--disable-component-update', '--password-store=basic'];
  if (process.getuid() === 0) browserArgs.unshift('--no-sandbox');
  fs.writeFileSync(path.join(run.appDir, 'config.json'), JSON.stringify({
    server: run.api, port: run.port, sync_interval_sec: SYNC_SEC, browser: CHROMIUM,
    browser_args: browserArgs, autostart: false, update: false, ...config,
  }, null, 2));
  run.guardian = startProcess('guardian', run.exe,
    [...args, '-data-dir', run.dataDir, '-port', String(run.port), '-server', run.api], { cwd: run.appDir });
}

// The six-digit pairing code the player's page shows.
async function pairingCode() {
  const page = await playerPage();
  return until(async () => {
    const text = await page.locator('#pairing.on #pairCode').textContent({ timeout: 1000 }).catch(() => '');
    return /^\d{6}$/.test(text) && text;
  }, { timeout: 30000, step: 300, what: 'a pairing code on the page' });
}

// Claims a code in the demo backend's operator page, as an operator would.
async function claim(code) {
  const claimed = await operator('/claim', `code=${code}`, 'application/x-www-form-urlencoded');
  assert.equal(claimed.status, 303, claimed.text);
}

// Ends whatever is still running, in order, whatever state the steps left.
async function stopEverything() {
  if (run.cdp) await run.cdp.close().catch(() => {});
  run.cdp = null;
  // Guardians first (also one that an installation or update handed over to),
  // so that they end their workers and browsers themselves.
  const guardians = ourProcesses().filter(isGuardian);
  for (const p of guardians) try { process.kill(p.pid, 'SIGTERM'); } catch { /* gone */ }
  const end = Date.now() + 10000;
  while (guardians.some((p) => alive(p.pid)) && Date.now() < end) await sleep(100);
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

// For after(): ends everything, removes the run's folder and fails when
// something of the run had outlived the orderly stop.
async function cleanUp() {
  await stopEverything();
  const left = ourProcesses();
  for (const p of left) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
  if (run.tmp) fs.rmSync(run.tmp, { recursive: true, force: true });
  assert.deepEqual(left, [], 'processes left after the run');
}

// The orderly stop of a step: the guardian ends on SIGTERM with code 0 and
// takes the worker, the browser and its helpers with it; then the X server.
async function stopAndCheckNothingLeft() {
  if (run.cdp) await run.cdp.close().catch(() => {});
  run.cdp = null;
  const guardians = ourProcesses().filter(isGuardian);
  assert.equal(guardians.length, 1, `one guardian: ${JSON.stringify(ourProcesses())}`);
  process.kill(guardians[0].pid, 'SIGTERM');
  await until(() => !alive(guardians[0].pid), { timeout: 15000, step: 100, what: 'the guardian to end' })
    .catch((e) => { throw new Error(`${e.message}\n${playerLog()}`); });
  if (guardians[0].pid === run.guardian.pid) assert.deepEqual(await run.guardian.exited, { code: 0, signal: null });
  await until(() => !ourProcesses().some((p) => isWorker(p) || isBrowserMain(p)),
    { timeout: 10000, step: 200, what: 'worker and browser to end' });
  // Helpers of the browser included: only the X server, its window manager
  // and the backend may be ours now.
  const keep = [run.xvfb.pid, run.wm.pid, run.backend.pid];
  let left;
  await until(() => (left = ourProcesses()).every((p) => keep.includes(p.pid)),
    { timeout: 10000, step: 200, what: 'the browser\'s helpers to end' }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(left)}`);
  });
  for (const child of [run.backend, run.wm, run.xvfb]) {
    if (await waitExit(child, 0)) continue;
    process.kill(child.pid, 'SIGTERM');
    assert.ok(await waitExit(child, 10000), `${child.spawnfile} ends`);
  }
  assert.deepEqual(ourProcesses(), []);
}

// ---- the steps ---------------------------------------------------------------------------

module.exports = {
  run, W, H, SYNC_SEC, POLL_SEC, CLIPS, CENTRE, SPREAD, OPEN_ALL_WEEK, CLOSED_ALL_WEEK,
  bandsOffClip, saveScreen, ourProcesses, descendantsOf, isWorker, isGuardian, isBrowserMain, alive, waitExit, playerLog,
  operator, putSettings, playerPage, pairingCode, claim, shownVideo, advancing, untilClipOnScreen, untilScreenBlack,
  startScreen, killAndRestartScreen, startBackend, startPlayer, cleanUp, stopAndCheckNothingLeft,
};
