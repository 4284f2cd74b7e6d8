'use strict';
// Nothing of the browser's own over the picture: the player's kiosk browser
// (Debian's chromium, with its clock a year ahead when faketime is there)
// shows only the clip in the top and bottom 80 pixel rows of the X screen,
// after its first start and after it was killed (a power cut as far as the
// browser can tell: its profile says it never exited). The X server and the
// renderer killed: system-restarts.test.js.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const { until } = require('./lib/browser');
const {
  run, ourProcesses, isBrowserMain, alive, playerPage, advancing, bandsOffClip, pairingCode, claim, cleanUp,
} = require('./lib/system');
const { BAND, AHEAD, startBubblePlayer, bandsStayClip, browserMain } = require('./lib/bubbles');

before(startBubblePlayer);

after(() => cleanUp());

test('first start: the clip alone at the top and bottom of the screen', async (t) => {
  t.diagnostic(AHEAD ? 'browser clock a year ahead (faketime)' : 'faketime missing: browser on the real clock');
  if (AHEAD) {
    const browser = await browserMain();
    const env = fs.readFileSync(`/proc/${browser.pid}/environ`, 'utf8').split('\0');
    assert.ok(env.includes('FAKETIME=+365d'), 'the browser runs under faketime');
    const year = await (await playerPage()).evaluate(() => new Date().getFullYear());
    assert.equal(year, new Date().getFullYear() + 1, 'the page sees the clock a year ahead');
  }
  const code = await pairingCode();
  // The check sees what is on the screen: the pairing screen is no clip.
  assert.ok(await bandsOffClip(BAND), 'the pairing screen is told apart from a clip');
  await claim(code);
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video' });
  await bandsStayClip(t, 'first start');
});

test('a killed browser comes back with the clip alone at the top and bottom', async (t) => {
  const before = await browserMain();
  const profile = path.join(run.dataDir, 'browser');
  process.kill(before.pid, 'SIGKILL');
  await until(() => !alive(before.pid), { timeout: 10000, step: 100, what: 'the browser to die' });
  // The killed browser left its profile saying that it never exited.
  const prefs = fs.readFileSync(path.join(profile, 'Default', 'Preferences'), 'utf8');
  t.diagnostic(`after the kill: ${/"exit_type":"[^"]*"/.exec(prefs)?.[0] || 'no exit_type'}`);

  const after = await until(() => ourProcesses().find((p) => isBrowserMain(p) && p.pid !== before.pid),
    { timeout: 30000, step: 200, what: 'a new browser' });
  assert.notEqual(after.pid, before.pid);
  run.page = null;
  await until(advancing, { timeout: 60000, step: 300, what: 'a playing video after the kill' });
  await bandsStayClip(t, 'after the kill');
  // The profile's own settings that keep prompts away are in place.
  const set = JSON.parse(fs.readFileSync(path.join(profile, 'Default', 'Preferences'), 'utf8'));
  assert.equal(set.translate?.enabled, false, 'translation offered no more');
  assert.equal(set.credentials_enable_service, false, 'passwords offered no more');
});
