#!/usr/bin/env node
'use strict';
// soak.js - a long run of the real worker's page in a real chromium, switching
// between short clips, to catch slow leaks and dropped frames at switches.
//
//   (1) the worker's RSS and open fd count after a warm-up and at the end
//       (targets: growth under 1 MB, 0 fds)
//   (2) the browser's memory growth: every chromium process of its profile,
//       summed RSS and summed PSS (PSS shares the shared pages out fairly)
//   (3) animation frames without a playing frame at switches (target: 0),
//       measured in the page exactly as tests/page/seamless.test.js does
//
// Run by hand (not part of the test suite), from the repository root, after a
// Linux build and with tests/page's node modules installed (tests/page/run.sh
// or `npm ci` in tests/page):
//
//   node bench/soak.js                 30 minutes
//   SOAK_MINUTES=5 node bench/soak.js  a shorter run
//
// It starts, in a scratch folder: kp-devbackend (--auto-claim) with three
// clips, a worker (-worker -no-browser -portable) bound to it, an Xvfb
// display and a chromium (not headless) on that display that opens the
// worker's own page the way a kiosk window would. Everything it started is
// stopped at the end, also on Ctrl+C.
//
// stdout: 'name: value' lines and a table against the targets. The worker's
// open fds are the fewest seen over 5 s (listings: worker-start.fds, -end.fds).
// Samples every SAMPLE_SECS (with the machine's load average, since frames
// lost at switches follow a busy machine): $SOAK_DIR/samples.csv; the page's counters:
// $SOAK_DIR/frames.json.
//
// Knobs (environment): SOAK_MINUTES=30 WARMUP_SECS=60 SAMPLE_SECS=60
//   CLIP_SECS=2 CLIP_SIZE=640x360 SOAK_DIR=/tmp/kp-soak BUILD=build/linux
//   KP_PORT=18281 API_PORT=18280 KP_CHROMIUM=/usr/bin/chromium KEEP=0

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const env = (k, d) => (process.env[k] !== undefined && process.env[k] !== '' ? process.env[k] : d);
const MINUTES = Number(env('SOAK_MINUTES', '30'));
const WARMUP = Number(env('WARMUP_SECS', '60'));
const SAMPLE = Number(env('SAMPLE_SECS', '60'));
const CLIP_SECS = Number(env('CLIP_SECS', '2'));
const CLIP_SIZE = env('CLIP_SIZE', '640x360');
const DIR = path.resolve(env('SOAK_DIR', '/tmp/kp-soak'));
const BUILD = path.resolve(ROOT, env('BUILD', 'build/linux'));
const KP_PORT = Number(env('KP_PORT', '18281'));
const API_PORT = Number(env('API_PORT', '18280'));
const CHROMIUM = env('KP_CHROMIUM', '/usr/bin/chromium');
const KEEP = env('KEEP', '0') === '1';

const PLAYER = path.join(BUILD, 'KovalendraPlayer');
const DEVBACKEND = path.join(BUILD, 'tools/devbackend/kp-devbackend');
const log = (...a) => console.error('[soak]', ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let chromium;
try {
  ({ chromium } = require(path.join(ROOT, 'tests/page/node_modules/playwright-core')));
} catch {
  console.error('[soak] playwright-core is missing: run `npm ci` in tests/page first');
  process.exit(2);
}
// The page's counters, as the seamless test takes them.
const { measure } = require(path.join(ROOT, 'tests/page/lib/frames'));

// ---- processes this script starts ----
const children = [];
let theBrowser = null;
function start(name, cmd, args, opts = {}) {
  const out = fs.openSync(path.join(DIR, `${name}.out`), 'a');
  const p = spawn(cmd, args, { stdio: ['ignore', out, out], ...opts });
  p.name = name;
  children.push(p);
  return p;
}
async function stopChild(p) {
  if (p.exitCode !== null || p.signalCode !== null) return;
  p.kill('SIGTERM');
  for (let i = 0; i < 80 && p.exitCode === null && p.signalCode === null; i++) await sleep(100);
  if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
}

// ---- /proc readings ----
const { rssKB, pssKB, fdCount, settledFds: settledFdsIn } = require('./proc');
const settledFds = (pid, name) => settledFdsIn(pid, path.join(DIR, `${name}.fds`));

// Every process whose command line names the profile folder: the browser and
// all its children (renderer, GPU, utility, zygotes).
function profilePids(profile) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (cmd.includes(profile)) pids.push(Number(d));
    } catch { /* gone */ }
  }
  return pids;
}
function browserMem(profile) {
  const pids = profilePids(profile);
  return { procs: pids.length, rssKB: pids.reduce((s, p) => s + rssKB(p), 0),
    pssKB: pids.reduce((s, p) => s + pssKB(p), 0) };
}

function makeClips(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const clips = [['01-red.mp4', 'red', 440], ['02-green.mp4', 'lime', 550], ['03-blue.mp4', 'blue', 660]];
  for (const [name, color, freq] of clips) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) continue;
    const tmp = path.join(dir, `.tmp.${name}`);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y',
      '-f', 'lavfi', '-i', `color=c=${color}:s=${CLIP_SIZE}:r=30:d=${CLIP_SECS}`,
      '-f', 'lavfi', '-i', `sine=frequency=${freq}:sample_rate=48000:duration=${CLIP_SECS}`,
      '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '30',
      '-c:a', 'aac', '-b:a', '64k', '-shortest', '-movflags', '+faststart', '-f', 'mp4', tmp]);
    fs.renameSync(tmp, file);
  }
  return clips.map((c) => c[0]);
}

async function getJSON(url) {
  try {
    const r = await fetch(url);
    return r.ok ? await r.json() : null;
  } catch { return null; }
}
async function until(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

function freeDisplay() {
  for (let n = 99; n < 200; n++) if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) return n;
  throw new Error('no free X display number');
}

const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);
const mb = (kb) => (kb / 1024).toFixed(2);

async function main() {
  for (const f of [PLAYER, DEVBACKEND]) if (!fs.existsSync(f)) throw new Error(`${f} is missing: make build first`);
  fs.rmSync(DIR, { recursive: true, force: true });
  fs.mkdirSync(DIR, { recursive: true });
  const backendDir = path.join(DIR, 'backend');
  const clips = makeClips(path.join(backendDir, 'videos'));
  const data = path.join(DIR, 'data');
  const profile = path.join(DIR, 'chromium-profile');
  fs.mkdirSync(data);
  fs.mkdirSync(profile);

  log(`backend on ${API_PORT}, worker on ${KP_PORT}, ${clips.length} clips of ${CLIP_SECS} s (${CLIP_SIZE})`);
  const backend = start('backend', DEVBACKEND, ['--dir', backendDir, '--port', String(API_PORT),
    '--operator-port', '0', '--auto-claim', '--quiet']);
  await until(() => fs.readFileSync(path.join(DIR, 'backend.out'), 'utf8').includes('operator '), 10000, 'the backend');
  const worker = start('worker', PLAYER, ['-worker', '-no-browser', '-portable', '-data-dir', data,
    '-port', String(KP_PORT), '-server', `http://127.0.0.1:${API_PORT}`]);
  const base = `http://127.0.0.1:${KP_PORT}/`;
  await until(async () => {
    if (worker.exitCode !== null) throw new Error(`worker ended with ${worker.exitCode}; see ${DIR}/worker.out`);
    const s = await getJSON(base + 'state');
    return s && s.paired && Array.isArray(s.items) && s.items.length === clips.length;
  }, 120000, 'the worker to pair and download every clip');
  log('worker paired, clips downloaded');

  const display = freeDisplay();
  const xvfb = start('xvfb', 'Xvfb', [`:${display}`, '-screen', '0', '1280x720x24', '-nolisten', 'tcp']);
  await until(() => fs.existsSync(`/tmp/.X11-unix/X${display}`), 10000, 'Xvfb');
  // Flags of the page tests minus --headless, plus a kiosk-like window.
  const browser = await chromium.launch({
    executablePath: CHROMIUM, ignoreDefaultArgs: true, timeout: 60000,
    env: { ...process.env, DISPLAY: `:${display}` },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--password-store=basic', '--autoplay-policy=no-user-gesture-required',
      '--window-position=0,0', '--window-size=1280,720', '--kiosk',
      `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--no-startup-window'],
  });
  theBrowser = browser;
  const context = await browser.newContext({ viewport: null });
  await context.addInitScript(measure);
  const page = await context.newPage();
  const errors = [];
  let loads = 0;
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('load', () => { loads++; });
  await page.goto(base);
  await page.waitForFunction(() => window.__seam && window.__seam.switches >= 3, null, { timeout: 60000, polling: 500 });
  log(`playing; warm-up ${WARMUP} s`);
  await sleep(WARMUP * 1000);

  const t0 = Date.now();
  const first = { workerKB: rssKB(worker.pid), workerFds: await settledFds(worker.pid, 'worker-start'), browser: browserMem(profile),
    seam: await page.evaluate(() => ({ ...window.__seam, cut: [], skipped: [], starts: [], lost: [] })) };
  const csv = fs.createWriteStream(path.join(DIR, 'samples.csv'));
  csv.write('secs,worker_rss_kb,worker_fds,browser_procs,browser_rss_kb,browser_pss_kb,switches,frames,at_switch,mid_still,loadavg1\n');
  const samples = [];
  const sample = async () => {
    const s = await page.evaluate(() => ({ ...window.__seam, cut: [], skipped: [], starts: [], lost: [] }));
    const b = browserMem(profile);
    samples.push({ secs: (Date.now() - t0) / 1000, worker: rssKB(worker.pid), rss: b.rssKB, pss: b.pssKB });
    csv.write(`${Math.round((Date.now() - t0) / 1000)},${rssKB(worker.pid)},${fdCount(worker.pid)},${b.procs},` +
      `${b.rssKB},${b.pssKB},${s.switches},${s.frames},${s.noPicture + s.held + s.startStill + s.endStill},${s.midStill},` +
      `${os.loadavg()[0].toFixed(2)}\n`);
    return s;
  };
  await sample();
  log(`measuring for ${MINUTES} min (samples every ${SAMPLE} s in ${DIR}/samples.csv)`);
  const end = t0 + MINUTES * 60000;
  while (Date.now() < end) {
    await sleep(Math.min(SAMPLE * 1000, Math.max(0, end - Date.now())));
    if (worker.exitCode !== null) throw new Error(`worker ended with ${worker.exitCode} during the run`);
    const s = await sample();
    log(`${Math.round((Date.now() - t0) / 60000)} min: ${s.switches} switches, worker ${mb(rssKB(worker.pid))} MB / ` +
      `${fdCount(worker.pid)} fds, browser PSS ${mb(browserMem(profile).pssKB)} MB`);
  }
  const m = await page.evaluate(() => { window.__seam.stop = true; return { ...window.__seam }; });
  const last = { workerKB: rssKB(worker.pid), workerFds: await settledFds(worker.pid, 'worker-end'), browser: browserMem(profile) };
  csv.end();
  fs.writeFileSync(path.join(DIR, 'frames.json'), JSON.stringify(m, null, 2) + '\n');
  await browser.close().catch(() => {});

  const atSwitch = m.noPicture + m.held + m.startStill + m.endStill;
  const secs = (Date.now() - t0) / 1000;
  const out = {
    minutes_measured: (secs / 60).toFixed(1),
    page_loads: loads,
    page_errors: errors.length,
    switches_total: m.switches,
    switches_per_min: (m.switches - first.seam.switches) / (secs / 60),
    animation_frames: m.frames,
    frames_without_playing_frame_at_switches: atSwitch,
    breakdown: `no picture ${m.noPicture}, held ${m.held}, clip start ${m.startStill}, clip run out ${m.endStill}`,
    mid_clip_still_frames: m.midStill,
    switches_after_a_slower_tail: m.slowSwitches,
    slower_tail_frames: m.slowFrames,
    longest_gap_between_video_frames_ms: m.maxGapMs.toFixed(1),
    clip_end_cut_median_ms: Math.round(median(m.cut) * 1000),
    clip_start_shown_from_median_ms: Math.round(median(m.skipped) * 1000),
    worker_rss_start_kb: first.workerKB,
    worker_rss_end_kb: last.workerKB,
    worker_rss_growth_kb: last.workerKB - first.workerKB,
    worker_fds_start: first.workerFds,
    worker_fds_end: last.workerFds,
    worker_fds_growth: last.workerFds - first.workerFds,
    browser_procs_start: first.browser.procs,
    browser_procs_end: last.browser.procs,
    browser_rss_sum_start_kb: first.browser.rssKB,
    browser_rss_sum_end_kb: last.browser.rssKB,
    browser_rss_sum_growth_kb: last.browser.rssKB - first.browser.rssKB,
    browser_pss_sum_start_kb: first.browser.pssKB,
    browser_pss_sum_end_kb: last.browser.pssKB,
    browser_pss_sum_growth_kb: last.browser.pssKB - first.browser.pssKB,
  };
  // The browser's memory swings by a hundred MB between samples (media
  // buffers, garbage collection): its growth is also given as the least-squares
  // trend over all samples and as the median of the last five samples against
  // the median of the first five.
  const trend = (key) => {
    const n = samples.length;
    const mx = samples.reduce((a, x) => a + x.secs, 0) / n;
    const my = samples.reduce((a, x) => a + x[key], 0) / n;
    const sxy = samples.reduce((a, x) => a + (x.secs - mx) * (x[key] - my), 0);
    const sxx = samples.reduce((a, x) => a + (x.secs - mx) ** 2, 0);
    return sxx ? (sxy / sxx) * 3600 : 0;  // KB per hour
  };
  const ends = (key) => median(samples.slice(-5).map((x) => x[key])) - median(samples.slice(0, 5).map((x) => x[key]));
  for (const key of ['worker', 'pss', 'rss']) {
    out[`${key === 'worker' ? 'worker_rss' : `browser_${key}_sum`}_trend_kb_per_hour`] = Math.round(trend(key));
    out[`${key === 'worker' ? 'worker_rss' : `browser_${key}_sum`}_median_last5_minus_first5_kb`] = ends(key);
  }
  for (const [k, v] of Object.entries(out)) console.log(`${k}: ${typeof v === 'number' && !Number.isInteger(v) ? v.toFixed(1) : v}`);
  const row = (name, got, target, ok) => console.log(`| ${name.padEnd(42)} | ${String(got).padEnd(22)} | ${target.padEnd(12)} | ${ok ? 'met' : 'NOT MET'} |`);
  console.log('');
  console.log(`| ${'measure'.padEnd(42)} | ${'measured'.padEnd(22)} | ${'target'.padEnd(12)} | result  |`);
  row('worker RSS growth', `${out.worker_rss_growth_kb} KB`, '< 1 MB', out.worker_rss_growth_kb < 1024);
  row('worker open fds growth', out.worker_fds_growth, '0', out.worker_fds_growth <= 0);
  row('frames without a playing frame at switches', atSwitch, '0', atSwitch === 0);
  console.log(`| ${'browser PSS growth (sum, all processes)'.padEnd(42)} | ${(mb(out.browser_pss_sum_growth_kb) + ' MB').padEnd(22)} | ${'(reported)'.padEnd(12)} | -       |`);
  console.log(`| ${'browser RSS growth (sum, all processes)'.padEnd(42)} | ${(mb(out.browser_rss_sum_growth_kb) + ' MB').padEnd(22)} | ${'(reported)'.padEnd(12)} | -       |`);
  // Each frame counted at a switch, with the start of a clip before it: how
  // much the visible clip still had to run when the next one was started.
  for (const l of m.lost) {
    const st = m.starts.filter((x) => x.t <= l.t).pop();
    const vs = l.vids.map((v) => `${v.id}${v.on ? '*' : ''} ${v.pos}/${v.dur}${v.paused ? ' paused' : ''}${v.ended ? ' ended' : ''} ready ${v.ready}`).join('; ');
    log(`lost frame ${l.frame} (${l.kind}) at ${l.t} ms: ` +
      (st ? `${st.id} started ${l.t - st.t} ms before with ${st.left} s left of the visible clip; ` : '') + vs);
  }
  const leads = m.starts.map((x) => x.left).filter((x) => x !== null);
  if (leads.length) log(`visible clip left at a start: median ${Math.round(median(leads) * 1000)} ms, least ${Math.round(Math.min(...leads) * 1000)} ms`);
  if (errors.length) log('page errors:', errors.slice(0, 5).join(' | '));
  await stopChild(worker);
  await stopChild(backend);
  await stopChild(xvfb);
}

let cleaning = false;
async function cleanup() {
  if (cleaning) return;
  cleaning = true;
  if (theBrowser) await theBrowser.close().catch(() => {});
  for (const p of [...children].reverse()) await stopChild(p);
  if (!KEEP) {
    for (const sub of ['data', 'chromium-profile', 'backend']) fs.rmSync(path.join(DIR, sub), { recursive: true, force: true });
  }
}
process.on('SIGINT', () => { cleanup().then(() => process.exit(130)); });
process.on('SIGTERM', () => { cleanup().then(() => process.exit(143)); });
main().then(cleanup, async (e) => {
  log('ERROR:', e.message);
  await cleanup();
  process.exit(1);
});
