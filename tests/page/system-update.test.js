'use strict';
// The update road of the whole player: started from a folder (not portable)
// the guardian installs itself into the data folder and hands over to the
// installed copy; the demo backend then serves a release signed with a
// throw-away key that the build was re-keyed to trust, and the player
// downloads it, replaces itself, starts again and shows the new version.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./lib/browser');
const sys = require('./lib/system');

const { run } = sys;
const ROOT = path.resolve(__dirname, '..', '..');
const PLAYER_BIN = path.resolve(ROOT, process.env.KP_PLAYER_BIN || 'build/linux/KovalendraPlayer');
const RELEASE_TOOL = path.resolve(ROOT, process.env.KP_RELEASE_BIN || 'build/linux/kp-release');

// Writes text into the fixed slot after a marker in an executable, as the
// build does for the release key and the version.
function stamp(exe, marker, slot, text) {
  const bytes = fs.readFileSync(exe);
  const at = bytes.indexOf(marker);
  assert.ok(at >= 0 && bytes.indexOf(marker, at + 1) < 0, `one ${marker} in ${exe}`);
  assert.ok(Buffer.byteLength(text) <= slot);
  bytes.fill(0, at + marker.length, at + marker.length + slot);
  bytes.write(text, at + marker.length);
  fs.writeFileSync(exe, bytes);
}
const stampKey = (exe, key) => stamp(exe, 'KovalendraPlayer release key:', 64, key);
const stampVersion = (exe, v) => stamp(exe, 'KovalendraPlayer version:', 24, v);

const selfcheck = (exe) => execFileSync(exe, ['--selfcheck'], { encoding: 'utf8' }).trim();

let key = '';
let keyFile = '';

before(async () => {
  assert.ok(fs.existsSync(RELEASE_TOOL), `missing: ${RELEASE_TOOL}`);
  await sys.startScreen();
  keyFile = path.join(run.tmp, 'release.key');
  key = execFileSync(RELEASE_TOOL, ['keygen', keyFile], { encoding: 'utf8' }).trim();
  assert.match(key, /^[A-Za-z0-9+/]{43}=$/);
  await sys.startBackend(['--auto-claim']);
  await sys.startPlayer({
    args: [],
    config: {
      update: true, update_url: `${run.api}/player/linux/version.json`, update_check_sec: 3,
      update_immediately: true,
    },
    prepare: (exe) => stampKey(exe, key),
  });
});

after(() => sys.cleanUp());

test('installed copy takes a signed release, restarts on it and shows the new version', async (t) => {
  const installed = path.join(run.dataDir, 'app', path.basename(PLAYER_BIN));
  // The guardian from the folder installs, hands over and ends.
  assert.deepEqual(await run.guardian.exited, { code: 0, signal: null });
  const firstWorker = await until(() => sys.ourProcesses().find((p) => sys.isWorker(p) && p.argv[0] === installed),
    { timeout: 20000, step: 200, what: 'a worker of the installed copy' });
  await until(sys.advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  const oldVersion = selfcheck(installed);
  const state = async () => (await fetch(`http://127.0.0.1:${run.port}/state`)).json();
  assert.equal((await state()).version, oldVersion);

  // The release: the same build, trusting the same key, one patch version up.
  const parts = oldVersion.split('.').map(Number);
  const newVersion = `${parts[0]}.${parts[1]}.${parts[2] + 1}`;
  const channel = path.join(run.backendDir, 'releases', 'linux');
  fs.mkdirSync(channel, { recursive: true });
  const release = path.join(run.tmp, path.basename(PLAYER_BIN));
  fs.copyFileSync(PLAYER_BIN, release);
  fs.chmodSync(release, 0o755);
  stampKey(release, key);
  stampVersion(release, newVersion);
  assert.equal(selfcheck(release), newVersion);
  fs.copyFileSync(release, path.join(channel, path.basename(PLAYER_BIN)));
  execFileSync(RELEASE_TOOL, ['sign', keyFile, newVersion, release, '--out', path.join(channel, 'version.json')]);
  const published = Date.now();

  await until(async () => {
    const s = await state().catch(() => null);
    return s && s.version === newVersion;
  }, { timeout: 90000, step: 500, what: `version ${newVersion} to run` }).catch((e) => {
    throw new Error(`${e.message}\n${sys.playerLog(60)}`);
  });
  // On trial the release runs from its trial copy beside the installed one,
  // which stays the previous version (what logon starts) until the trial is
  // confirmed.
  const trial = path.join(run.dataDir, 'app', `${path.basename(PLAYER_BIN)}.trial`);
  assert.ok(sys.ourProcesses().some((p) => sys.isWorker(p) && p.argv[0] === trial), 'a worker of the trial copy');
  assert.equal(selfcheck(trial), newVersion, 'the trial copy is the release');
  assert.equal(selfcheck(installed), oldVersion, 'the installed executable is still the previous version');
  assert.ok(!sys.alive(firstWorker.pid), 'the old worker ended');
  await until(sys.advancing, { timeout: 45000, step: 300, what: 'playback on the new version' });
  await sys.untilClipOnScreen([sys.CENTRE]);

  const page = await sys.playerPage();
  await page.keyboard.press('F2');
  await page.waitForSelector('#overlay.on', { timeout: 5000 });
  await until(async () => (await page.locator('#ovVer').textContent()) === `v${newVersion}`,
    { timeout: 5000, what: 'the new version in the overlay' });
  await page.keyboard.press('Escape');
  t.diagnostic(`${oldVersion} → ${newVersion} on screen ${Date.now() - published} ms after publishing`);

  await sys.stopAndCheckNothingLeft();
});
