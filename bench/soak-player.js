#!/usr/bin/env node
'use strict';
// soak-player.js - hours of the whole player as it runs on a screen: the
// guardian, its worker and its own kiosk chromium on an Xvfb screen, against
// the demo backend, with 2-second clips, a playlist change every 10 minutes
// and a settings change every 15. It answers whether weeks of running hold:
//
//   (1) the worker's RSS and open fds from the first sample to the last
//       (targets: growth under 1 MB, 0 fds)
//   (2) the browser's summed PSS (every process of its profile) and its trend
//       after the first hour (target: under 5 MB an hour, or bounded by the
//       player's memory guard: its restarts are counted, with the picture
//       each one cost)
//   (3) animation frames without a playing frame at switches (target 0) and
//       the longest gap between presented video frames, counted in the page
//       as tests/page/seamless.test.js counts them
//   (4) the memory of every process, every minute, drawn as memory.svg
//
// Run by hand (not part of the test suite), from the repository root, after
// a Linux build and with tests/page's node modules installed:
//
//   node bench/soak-player.js                   2 hours
//   SOAK_MINUTES=10 node bench/soak-player.js   a short run
//
// Ctrl+C ends the run early and still writes the figures of what ran.
// Results in $OUT (default /tmp/kp-soak-player): samples.csv (one row a
// minute), memory.svg, summary.txt (also printed), player.log, frames.json.
//
// Knobs (environment): SOAK_MINUTES=120 SAMPLE_SECS=60 PAGE_SECS=5
//   PLAYLIST_MINUTES=10 SETTINGS_MINUTES=15 OUT=/tmp/kp-soak-player
//   KP_PLAYER_BIN, KP_DEVBACKEND_BIN, KP_CHROMIUM (as for the system tests)
//   MEMORY_LIMIT_MB=0      the player's browser_memory_limit_mb (0: its own)
//   CLOSED_EVERY_MINUTES=0 the point closes by its hours every so many
//   CLOSED_MINUTES=7       minutes, for so long (a black screen: the memory
//                          guard's moment to restart the browser)
//
// Weeks in hours: with a memory limit just above the level the browser
// settles at and a closed period every 20 minutes, the guard's restarts and
// what each costs show in two hours:
//   MEMORY_LIMIT_MB=420 CLOSED_EVERY_MINUTES=20 CLOSED_MINUTES=6 node bench/soak-player.js

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const PAGE_LIB = path.join(ROOT, 'tests/page/lib');
const env = (k, d) => (process.env[k] !== undefined && process.env[k] !== '' ? process.env[k] : d);
const MINUTES = Number(env('SOAK_MINUTES', '120'));
const SAMPLE = Number(env('SAMPLE_SECS', '60'));
const PAGE_POLL = Number(env('PAGE_SECS', '5'));
const PLAYLIST_EVERY = Number(env('PLAYLIST_MINUTES', '10'));
const SETTINGS_EVERY = Number(env('SETTINGS_MINUTES', '15'));
const OUT = path.resolve(env('OUT', '/tmp/kp-soak-player'));
const MEMORY_LIMIT_MB = Number(env('MEMORY_LIMIT_MB', '0'));
const CLOSED_EVERY = Number(env('CLOSED_EVERY_MINUTES', '0'));
const CLOSED_FOR = Number(env('CLOSED_MINUTES', '7'));

let sys;
let measure;
let mediaDir;
try {
  sys = require(path.join(PAGE_LIB, 'system'));
  ({ measure } = require(path.join(PAGE_LIB, 'frames')));
  ({ mediaDir } = require(path.join(PAGE_LIB, 'media')));
} catch (e) {
  console.error(`[soak] ${e.message}\n[soak] run \`npm ci\` in tests/page first`);
  process.exit(2);
}
const { run } = sys;
const log = (...a) => console.error(`[soak ${new Date().toISOString().slice(11, 19)}]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);
const mb = (kb) => (kb / 1024).toFixed(1);

// ---- /proc readings ----------------------------------------------------------------

const { rssKB, pssKB, threads, fdCount, settledFds: settledFdsIn } = require('./proc');
const settledFds = (pid, name) => settledFdsIn(pid, path.join(OUT, `${name}.fds`));

// Every process of the run by its part: the player's two, the browser's by
// their --type, and the test's own servers.
const KINDS = ['guardian', 'worker', 'browser', 'renderer', 'gpu', 'utility', 'zygote', 'other', 'backend', 'xvfb', 'wm'];
const BROWSER_KINDS = ['browser', 'renderer', 'gpu', 'utility', 'zygote', 'other'];
function kindOf(p) {
  if (p.pid === run.backend?.pid) return 'backend';
  if (p.pid === run.xvfb?.pid) return 'xvfb';
  if (p.pid === run.wm?.pid) return 'wm';
  if (sys.isWorker(p)) return 'worker';
  if (sys.isGuardian(p)) return 'guardian';
  if (sys.isBrowserMain(p)) return 'browser';
  // Zygote children set their command line as one string: the type is looked
  // for in the whole of it.
  const type = (/(?:^|\s)--type=(\S+)/.exec(p.argv.join(' ')) || [])[1];
  if (type === 'renderer') return 'renderer';
  if (type === 'gpu-process') return 'gpu';
  if (type === 'utility') return 'utility';
  if (type === 'zygote') return 'zygote';
  return 'other';  // crashpad handler, broker
}
// The run's processes: those that carry its tag, and every descendant of the
// browser (chromium starts its zygotes and renderers with an environment of
// their own, without the tag).
function runProcesses() {
  const ours = new Map(sys.ourProcesses().map((p) => [p.pid, p]));
  const browsers = [...ours.values()].filter(sys.isBrowserMain).map((p) => p.pid);
  for (const p of sys.descendantsOf(browsers)) if (!ours.has(p.pid)) ours.set(p.pid, p);
  return [...ours.values()];
}
function memoryNow() {
  const by = Object.fromEntries(KINDS.map((k) => [k, { n: 0, rss: 0, pss: 0, pids: [] }]));
  for (const p of runProcesses()) {
    const k = by[kindOf(p)];
    k.n++;
    k.rss += rssKB(p.pid);
    k.pss += pssKB(p.pid);
    k.pids.push(p.pid);
  }
  by.browserSum = BROWSER_KINDS.reduce((a, k) => ({ n: a.n + by[k].n, rss: a.rss + by[k].rss, pss: a.pss + by[k].pss }),
    { n: 0, rss: 0, pss: 0 });
  return by;
}

// ---- the page's counters, across page loads and browser restarts --------------------

const COUNTERS = ['frames', 'switches', 'noPicture', 'held', 'startStill', 'endStill', 'midStill', 'slowFrames', 'slowSwitches'];
const frames = {
  totals: Object.fromEntries(COUNTERS.map((k) => [k, 0])),
  maxGapMs: 0,
  last: null,       // the newest reading of the page measured now
  documents: 0,     // documents measured (the first, reloads, restarted browsers)
  lost: [],         // frames counted at switches, with when (run minutes)
  waitingSince: 0,  // a browser restart seen: when, until its page plays again
  reopens: [],      // ends of closed periods: when the page saw it and its first clip came on
};
function foldLast() {
  if (!frames.last) return;
  for (const k of COUNTERS) frames.totals[k] += frames.last[k];
  frames.maxGapMs = Math.max(frames.maxGapMs, frames.last.maxGapMs);
  frames.last = null;
}
function framesNow() {
  const t = { ...frames.totals };
  if (frames.last) for (const k of COUNTERS) t[k] += frames.last[k];
  return { ...t, maxGapMs: Math.max(frames.maxGapMs, frames.last ? frames.last.maxGapMs : 0) };
}
const atSwitch = (f) => f.noPicture + f.held + f.startStill + f.endStill;

async function pollPage(t0) {
  let page;
  try {
    page = await sys.playerPage();
  } catch {
    return;  // no page now (the browser restarting): the next poll looks again
  }
  let s;
  try {
    s = await page.evaluate(() => (window.__seam ? { ...window.__seam, cut: [], skipped: [], starts: [] } : null));
  } catch {
    run.page = null;
    return;
  }
  if (!s) {
    // A document not measured yet: what the previous one counted is kept.
    foldLast();
    await page.evaluate(measure).catch(() => {});
    frames.documents++;
    return;
  }
  for (const l of s.lost.slice(frames.last ? frames.last.lost.length : 0)) {
    frames.lost.push({ min: +((Date.now() - t0) / 60000).toFixed(1), kind: l.kind, vids: l.vids });
  }
  // (The first clip of a page started during a closed period is counted
  // with its browser's restart.)
  frames.reopens.push(...s.reopened.slice(frames.last ? frames.last.reopened.length : 0)
    .filter((r) => Math.abs(r.shownAt - s.firstShownAt) > 50));
  frames.last = s;
}

// The page's own heap and DOM, from the browser's debugging protocol: whether
// the renderer's growth is the page's script or the media underneath.
async function pageMemory() {
  try {
    const page = await sys.playerPage();
    const cdp = await page.context().newCDPSession(page);
    const heap = await cdp.send('Runtime.getHeapUsage');
    const dom = await cdp.send('Memory.getDOMCounters');
    await cdp.detach();
    return { jsKB: Math.round(heap.usedSize / 1024), nodes: dom.nodes, listeners: dom.jsEventListeners };
  } catch {
    return { jsKB: -1, nodes: -1, listeners: -1 };
  }
}

// ---- what the operator changes ----------------------------------------------------------

// The playlists the run cycles through: which clips are on, in which order.
const PLAYLISTS = [
  ['red.mp4', 'green.mp4', 'blue.mp4', 'long.mp4'],
  ['blue.mp4', 'long.mp4', 'red.mp4'],
  ['long.mp4', 'blue.mp4', 'green.mp4', 'red.mp4'],
  ['green.mp4', 'red.mp4'],
];
async function changePlaylist(n) {
  const state = JSON.parse((await sys.operator('/state.json')).text);
  const want = PLAYLISTS[n % PLAYLISTS.length];
  const form = new URLSearchParams();
  for (const v of state.videos) {
    const at = want.indexOf(v.file);
    form.append(`seen_${v.id}`, '1');
    form.append(`order_${v.id}`, String(at >= 0 ? at + 1 : 99));
    if (at >= 0) form.append(`on_${v.id}`, 'on');
  }
  const r = await sys.operator('/playlist', form.toString(), 'application/x-www-form-urlencoded');
  if (r.status !== 303) throw new Error(`playlist refused (${r.status}): ${r.text}`);
  return want.join(' ');
}
// The closed periods of the run, [from, to) in ms of the wall clock, and the
// opening hours that make them (the point's time is UTC): open all week but
// for them.
const closedPeriods = [];
function planClosedPeriods(t0) {
  if (!(CLOSED_EVERY > 0)) return;
  for (let k = 1; k * CLOSED_EVERY < MINUTES; k++) {
    const from = Math.ceil((t0 + k * CLOSED_EVERY * 60000) / 60000) * 60000;
    closedPeriods.push([from, from + CLOSED_FOR * 60000]);
  }
}
const closedAt = (t) => closedPeriods.find(([a, b]) => t >= a && t < b);
function openingHours() {
  const DAY = 86400000;
  const week = sys.OPEN_ALL_WEEK.map((d) => d.map((r) => [...r]));
  for (const [from, to] of closedPeriods) {
    for (let t = from; t < to;) {
      const dayStart = Math.floor(t / DAY) * DAY;
      const end = Math.min(to, dayStart + DAY);
      const a = Math.floor((t - dayStart) / 60000);
      const b = Math.ceil((end - dayStart) / 60000);
      const day = (new Date(t).getUTCDay() + 6) % 7;  // Monday first
      week[day] = week[day].flatMap(([x, y]) => [[x, Math.min(y, a)], [Math.max(x, b), y]]).filter(([x, y]) => x < y);
      t = end;
    }
  }
  return week;
}

// Volume and a mute window hours away from now: the settings change, the
// picture does not (the opening hours stay those of the run).
async function changeSettings(n) {
  const from = (new Date().getUTCHours() + 8) % 24;
  const hh = (h) => String(h).padStart(2, '0');
  const cfg = { zone: 'UTC', black_outside: true, hours: openingHours(), volume: n % 2 ? 35 : 70, mute: true,
    mute_from: `${hh(from)}:00`, mute_to: `${hh(from)}:${n % 2 ? '30' : '45'}` };
  await sys.putSettings(cfg);
  return `volume ${cfg.volume}, mute ${cfg.mute_from}-${cfg.mute_to}`;
}

// ---- the picture of the memory -----------------------------------------------------------

function svgChart(samples, events) {
  const W = 960;
  const PH = 300;
  const L = 70;
  const R = 170;
  const T = 30;
  const gap = 60;
  const maxMin = Math.max(1, ...samples.map((s) => s.min));
  const panels = [
    { title: 'browser: PSS of its processes (MB)', lines: [
      ['sum', '#000', (s) => s.mem.browserSum.pss], ['renderer', '#d62728', (s) => s.mem.renderer.pss],
      ['gpu', '#1f77b4', (s) => s.mem.gpu.pss], ['browser', '#2ca02c', (s) => s.mem.browser.pss],
      ['utility', '#9467bd', (s) => s.mem.utility.pss], ['zygote+other', '#8c564b', (s) => s.mem.zygote.pss + s.mem.other.pss]] },
    { title: 'player and servers: RSS (MB)', lines: [
      ['worker', '#d62728', (s) => s.mem.worker.rss], ['guardian', '#1f77b4', (s) => s.mem.guardian.rss],
      ['demo backend', '#2ca02c', (s) => s.mem.backend.rss], ['Xvfb', '#7f7f7f', (s) => s.mem.xvfb.rss]] },
  ];
  const out = [`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${T + 2 * PH + gap + 60}" font-family="sans-serif" font-size="12">`,
    `<rect width="100%" height="100%" fill="#fff"/>`];
  panels.forEach((p, i) => {
    const top = T + i * (PH + gap);
    const maxKB = Math.max(1024, ...samples.flatMap((s) => p.lines.map(([, , f]) => f(s))));
    const step = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000].find((x) => (maxKB / 1024) / x <= 8) || 2000;
    const topMB = Math.ceil(maxKB / 1024 / step) * step;
    const x = (min) => L + ((W - L - R) * min) / maxMin;
    const y = (kb) => top + PH - (PH * kb) / 1024 / topMB;
    out.push(`<text x="${L}" y="${top - 10}" font-weight="bold">${p.title}</text>`);
    for (let v = 0; v <= topMB; v += step) {
      out.push(`<line x1="${L}" x2="${W - R}" y1="${y(v * 1024)}" y2="${y(v * 1024)}" stroke="#ddd"/>`,
        `<text x="${L - 6}" y="${y(v * 1024) + 4}" text-anchor="end">${v}</text>`);
    }
    const minStep = maxMin > 180 ? 60 : maxMin > 60 ? 15 : maxMin > 20 ? 5 : 1;
    for (let m = 0; m <= maxMin; m += minStep) {
      out.push(`<line x1="${x(m)}" x2="${x(m)}" y1="${top}" y2="${top + PH}" stroke="#eee"/>`,
        `<text x="${x(m)}" y="${top + PH + 16}" text-anchor="middle">${m}</text>`);
    }
    for (const e of events) {
      out.push(`<line x1="${x(e.min)}" x2="${x(e.min)}" y1="${top}" y2="${top + 8}" stroke="${e.color}" stroke-width="2"/>`);
    }
    out.push(`<text x="${(L + W - R) / 2}" y="${top + PH + 32}" text-anchor="middle">minutes</text>`);
    p.lines.forEach(([name, color, f], j) => {
      const pts = samples.map((s) => `${x(s.min).toFixed(1)},${y(f(s)).toFixed(1)}`).join(' ');
      out.push(`<polyline points="${pts}" fill="none" stroke="${color}" stroke-width="${name === 'sum' ? 2 : 1.2}"/>`,
        `<rect x="${W - R + 12}" y="${top + 12 + j * 18}" width="14" height="3" fill="${color}"/>`,
        `<text x="${W - R + 32}" y="${top + 17 + j * 18}">${name}</text>`);
    });
  });
  const ly = T + 2 * PH + gap + 52;
  out.push(`<text x="${L}" y="${ly}">ticks at the top: <tspan fill="#ff7f0e">playlist changed</tspan>, ` +
    `<tspan fill="#17becf">settings changed</tspan>, <tspan fill="#e377c2">browser restarted</tspan></text>`, '</svg>');
  return out.join('\n') + '\n';
}

// ---- the run ---------------------------------------------------------------------------------

let stopping = false;
process.on('SIGINT', () => { if (!stopping) log('Ctrl+C: ending the run, figures follow'); stopping = true; });

// Least-squares slope in KB per hour of f over samples.
function trend(samples, f) {
  const n = samples.length;
  if (n < 2) return NaN;
  const mx = samples.reduce((a, s) => a + s.min, 0) / n;
  const my = samples.reduce((a, s) => a + f(s), 0) / n;
  const sxy = samples.reduce((a, s) => a + (s.min - mx) * (f(s) - my), 0);
  const sxx = samples.reduce((a, s) => a + (s.min - mx) ** 2, 0);
  return sxx ? (sxy / sxx) * 60 : NaN;
}

async function main() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  await sys.startScreen();
  await sys.startBackend(['--auto-claim']);
  // A fourth, longer clip for the playlists to move around.
  fs.copyFileSync(path.join(mediaDir(), 'long.mp4'), path.join(run.backendDir, 'videos', 'long.mp4'));
  await changePlaylist(0);
  // The player's own timings (sync, reports, guards) at their defaults.
  await sys.startPlayer({ config: { sync_interval_sec: undefined,
    browser_memory_limit_mb: MEMORY_LIMIT_MB > 0 ? MEMORY_LIMIT_MB : undefined } });
  log(`player on ${run.display}, page port ${run.port}, data ${run.dataDir}`);
  await sys.untilClipOnScreen(sys.SPREAD, [], 180000);
  const t0 = Date.now();
  const minutes = () => (Date.now() - t0) / 60000;
  await pollPage(t0);
  planClosedPeriods(t0);
  if (closedPeriods.length) {
    await changeSettings(0);
    const hm = (t) => new Date(t).toISOString().slice(11, 16);
    log(`closed periods (UTC): ${closedPeriods.map(([a, b]) => `${hm(a)}-${hm(b)}`).join(', ')}`);
  }
  log(`playing; measuring for ${MINUTES} min, memory every ${SAMPLE} s`);

  const workerPid = () => (sys.ourProcesses().find(sys.isWorker) || {}).pid;
  const firstWorker = workerPid();
  const start = { workerFds: await settledFds(firstWorker, 'worker-start'), guardianFds: fdCount(run.guardian.pid) };
  const csv = fs.createWriteStream(path.join(OUT, 'samples.csv'));
  csv.write(['minute', 'loadavg1', ...KINDS.flatMap((k) => [`${k}_n`, `${k}_rss_kb`, `${k}_pss_kb`]),
    'browser_sum_pss_kb', 'worker_fds', 'worker_threads', 'guardian_fds', 'switches', 'frames_at_switches', 'max_gap_ms', 'page_js_heap_kb', 'page_dom_nodes',
    'page_js_listeners'].join(',') + '\n');
  const samples = [];
  const events = [];
  const restarts = [];
  let browserPid = (sys.ourProcesses().find(sys.isBrowserMain) || {}).pid;
  const workerPids = new Set([firstWorker]);
  let nextSample = 0;
  let nextPlaylist = PLAYLIST_EVERY;
  let nextSettings = SETTINGS_EVERY;
  let playlists = 0;
  let settingsChanges = 0;
  while (!stopping && minutes() < MINUTES) {
    const m = minutes();
    // A browser that came anew (the memory guard, a hang): the picture it
    // cost lasts until its page plays again.
    const bp = (sys.ourProcesses().find(sys.isBrowserMain) || {}).pid;
    if (bp && bp !== browserPid) {
      restarts.push({ min: +m.toFixed(1), from: browserPid, to: bp, lostSecs: null });
      events.push({ min: m, color: '#e377c2' });
      foldLast();  // the old page's counts are final; the new page's come from 0
      frames.waitingSince = Date.now();
      log(`browser restarted (${browserPid} -> ${bp})`);
      browserPid = bp;
    }
    const wp = workerPid();
    if (wp) workerPids.add(wp);
    await pollPage(t0);
    // The picture a restart cost: from when it was due (the restart, or the
    // end of the closed period it fell in) to the new page's first clip.
    if (frames.waitingSince && frames.last && frames.last.firstShownAt) {
      const closed = closedAt(frames.waitingSince);
      const due = closed ? closed[1] : frames.waitingSince;
      restarts[restarts.length - 1].lostSecs = +Math.max(0, (frames.last.firstShownAt - due) / 1000).toFixed(1);
      restarts[restarts.length - 1].closed = !!closed;
      frames.waitingSince = 0;
    }
    if (!start.warmFds && m >= 5 && wp) start.warmFds = await settledFds(wp, 'worker-5min');
    if (m >= nextPlaylist) {
      nextPlaylist += PLAYLIST_EVERY;
      const what = await changePlaylist(++playlists).catch((e) => `not changed: ${e.message}`);
      events.push({ min: m, color: '#ff7f0e' });
      log(`playlist ${playlists}: ${what}`);
    }
    if (m >= nextSettings) {
      nextSettings += SETTINGS_EVERY;
      const what = await changeSettings(++settingsChanges).catch((e) => `not changed: ${e.message}`);
      events.push({ min: m, color: '#17becf' });
      log(`settings ${settingsChanges}: ${what}`);
    }
    if (m * 60 >= nextSample) {
      nextSample += SAMPLE;
      const mem = memoryNow();
      const f = framesNow();
      const pm = await pageMemory();
      const s = { min: +m.toFixed(2), mem, load: os.loadavg()[0], workerFds: wp ? fdCount(wp) : -1,
        workerThreads: wp ? threads(wp) : 0, guardianFds: fdCount(run.guardian.pid), f, pm };
      samples.push(s);
      csv.write([s.min, s.load.toFixed(2), ...KINDS.flatMap((k) => [mem[k].n, mem[k].rss, mem[k].pss]),
        mem.browserSum.pss, s.workerFds, s.workerThreads, s.guardianFds, f.switches, atSwitch(f), f.maxGapMs.toFixed(0),
        pm.jsKB, pm.nodes, pm.listeners].join(',') + '\n');
      fs.writeFileSync(path.join(OUT, 'memory.svg'), svgChart(samples, events));
      log(`${m.toFixed(0)} min: worker ${mb(mem.worker.rss)} MB / ${s.workerFds} fds, browser PSS ${mb(mem.browserSum.pss)} MB ` +
        `(${mem.browserSum.n} processes), ${f.switches} switches, ${atSwitch(f)} frames at switches, load ${s.load.toFixed(2)}`);
    }
    await sleep(PAGE_POLL * 1000);
  }
  await pollPage(t0);
  foldLast();
  const endWorker = workerPid();
  const end = { workerFds: endWorker ? await settledFds(endWorker, 'worker-end') : -1, guardianFds: fdCount(run.guardian.pid) };
  const mem = memoryNow();
  samples.push({ min: +minutes().toFixed(2), mem, load: os.loadavg()[0], workerFds: end.workerFds, workerThreads: 0,
    guardianFds: end.guardianFds, f: framesNow() });
  csv.end();
  fs.writeFileSync(path.join(OUT, 'memory.svg'), svgChart(samples, events));
  fs.writeFileSync(path.join(OUT, 'frames.json'), JSON.stringify({ ...frames, last: undefined }, null, 2) + '\n');

  // The player's own words on its guards.
  let playerLog = '';
  for (const f of fs.readdirSync(run.dataDir).filter((n) => n.startsWith('player.log')).sort().reverse()) {
    playerLog += fs.readFileSync(path.join(run.dataDir, f), 'utf8');
  }
  fs.writeFileSync(path.join(OUT, 'player.log'), playerLog);
  const lines = playerLog.split('\n');
  const guardRestarts = lines.filter((l) => l.includes('больше предела') && l.includes('открываю заново'));
  const memoryLines = lines.filter((l) => l.includes('память браузера:'));

  const first = samples[0];
  const last = samples[samples.length - 1];
  const afterHour = samples.filter((s) => s.min >= 60);
  const pageRows = samples.filter((s) => s.pm && s.pm.jsKB >= 0);
  // From the end of each closed period to the clip on again, in pages that
  // were not restarted meanwhile: what an opening costs without a restart.
  const reopenDelays = frames.reopens.map((r) => {
    const ended = closedPeriods.filter(([, to]) => to <= r.at + 5000).pop();
    return ended ? (r.shownAt - ended[1]) / 1000 : NaN;
  }).filter((d) => d >= 0);
  const f = framesNow();
  const ran = last.min;
  const rows = [
    ['minutes measured', ran.toFixed(1), ''],
    ['playlist changes / settings changes', `${playlists} / ${settingsChanges}`, ''],
    ['worker RSS first -> last sample', `${mb(first.mem.worker.rss)} -> ${mb(last.mem.worker.rss)} MB`, ''],
    ['worker RSS growth', `${last.mem.worker.rss - first.mem.worker.rss} KB`, '< 1024 KB'],
    ['worker RSS trend', `${trend(samples, (s) => s.mem.worker.rss).toFixed(0)} KB/h`, ''],
    ['worker open fds (settled) first -> last', `${start.workerFds} -> ${end.workerFds}`, ''],
    ['worker open fds (settled) at 5 min -> last', `${start.warmFds ?? '-'} -> ${end.workerFds}`, 'growth 0'],
    ['worker processes seen', `${workerPids.size}`, '1'],
    ['guardian RSS first -> last sample', `${mb(first.mem.guardian.rss)} -> ${mb(last.mem.guardian.rss)} MB`, ''],
    ['guardian open fds first -> last', `${start.guardianFds} -> ${end.guardianFds}`, ''],
    ['browser PSS sum first -> last sample', `${mb(first.mem.browserSum.pss)} -> ${mb(last.mem.browserSum.pss)} MB`, ''],
    ['browser PSS sum peak', `${mb(Math.max(...samples.map((s) => s.mem.browserSum.pss)))} MB`, ''],
    ['renderer / utility / gpu PSS first -> last', ['renderer', 'utility', 'gpu'].map((k) => `${mb(first.mem[k].pss)} -> ${mb(last.mem[k].pss)}`).join(' / ') + ' MB', ''],
    ['page JS heap, DOM nodes first -> last', pageRows.length ? `${mb(pageRows[0].pm.jsKB)} -> ${mb(pageRows[pageRows.length - 1].pm.jsKB)} MB, ` +
      `${pageRows[0].pm.nodes} -> ${pageRows[pageRows.length - 1].pm.nodes}` : '-', ''],
    ['browser PSS trend, whole run', `${mb(trend(samples, (s) => s.mem.browserSum.pss))} MB/h`, ''],
    ['browser PSS trend after the first hour', afterHour.length >= 2 ? `${mb(trend(afterHour, (s) => s.mem.browserSum.pss))} MB/h` : 'run too short', '< 5 MB/h'],
    ['browser restarts (all causes)', `${restarts.length}`, ''],
    ['memory guard restarts', `${guardRestarts.length}`, ''],
    ['picture lost per browser restart', restarts.map((r) => `${r.lostSecs ?? '?'} s${r.closed ? ' (closed)' : ''}`).join(', ') || '-', ''],
    ['closed periods (black by the hours)', `${closedPeriods.filter(([a]) => a < Date.now()).length} of ${CLOSED_FOR} min`, ''],
    ['clip on after a closed period ended (no restart)', reopenDelays.map((d) => `${d.toFixed(1)} s`).join(', ') || '-', ''],
    ['clip switches', `${f.switches}`, ''],
    ['frames without a playing frame at switches', `${atSwitch(f)} (no picture ${f.noPicture}, held ${f.held}, ` +
      `start ${f.startStill}, run out ${f.endStill})`, '0'],
    ['mid-clip still frames', `${f.midStill} of ${f.frames}`, ''],
    ['longest gap between presented frames', `${f.maxGapMs.toFixed(0)} ms`, ''],
    ['documents measured (first, reloads, new browsers)', `${frames.documents}`, '1'],
    ['load average (1 min), median of samples', median(samples.map((s) => s.load)).toFixed(2), ''],
  ];
  const text = [
    `soak of the whole player, ${new Date().toISOString()}, ${os.cpus().length} cores`,
    '',
    `| ${'measure'.padEnd(48)} | ${'measured'.padEnd(52)} | target`,
    ...rows.map(([a, b, c]) => `| ${a.padEnd(48)} | ${b.padEnd(52)} | ${c}`),
    '',
    'the player\'s hourly memory lines:',
    ...memoryLines.map((l) => `  ${l}`),
    'guard restarts:',
    ...(guardRestarts.length ? guardRestarts.map((l) => `  ${l}`) : ['  none']),
    'frames counted at switches (first 20):',
    ...frames.lost.slice(0, 20).map((l) => `  ${l.min} min ${l.kind}: ${l.vids.map((v) => `${v.id}${v.on ? '*' : ''} ${v.pos}/${v.dur}${v.paused ? ' paused' : ''}` +
      (v.on && v.sincePresentedMs != null ? ` (its picture ${v.presentedPos} presented ${v.sincePresentedMs} ms before, frame ${v.presented})` : '')).join('; ')}`),
    '',
  ].join('\n');
  fs.writeFileSync(path.join(OUT, 'summary.txt'), text);
  console.log(text);
  log(`figures in ${OUT} (summary.txt, samples.csv, memory.svg)`);
}

main().then(async () => {
  await sys.cleanUp().catch((e) => log(`clean-up: ${e.message}`));
}, async (e) => {
  log('ERROR:', e.stack || e.message);
  log(sys.playerLog());
  await sys.cleanUp().catch(() => {});
  process.exit(1);
});
