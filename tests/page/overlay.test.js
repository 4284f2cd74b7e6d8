'use strict';
// The service overlay, its buttons and keys, the check frame and the LED area.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { baseState, pairedState, item } = require('./lib/server');
const { RGB } = require('./lib/media');
const { launch, until, pixels, near } = require('./lib/browser');
const { withPage } = require('./lib/pages');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const text = (page, id) => page.locator('#' + id).textContent();
const isOn = (page, id) => page.evaluate((id) => document.getElementById(id).classList.contains('on'), id);
const overlayTexts = (page) => page.evaluate(() => Object.fromEntries(
  [...document.querySelectorAll('#overlay [id^="ov"]')].map((e) => [e.id, e.textContent])));

test('F2 opens the overlay with every line filled, Escape and F2 close it', async () => {
  const st = pairedState([item('long.mp4', { label: 'Весенняя акция' })], { volume: 80 });
  await withPage(browser, st, {}, async ({ page }) => {
    await page.waitForSelector('video.on');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).cursor), 'none');
    await page.keyboard.press('F2');
    assert.equal(await isOn(page, 'overlay'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ovClose');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).cursor), 'none');
    assert.deepEqual(await overlayTexts(page), {
      ovVer: 'v1.3.0', ovLoc: 'SHOP-17', ovServer: 'https://api-demo.example.com',
      ovDevice: 'win-testbox-0a1b2c3d', ovCode: '482913', ovNet: 'есть',
      ovSync: '05.03.2026 09:07:02', ovCount: '1', ovNow: 'Весенняя акция',
      ovSound: 'включён, громкость 80%', ovArea: 'нет — показ на весь экран',
      ovUpdate: 'установлена последняя версия',
      ovClose: 'Закрыть', ovFrame: 'Рамка области (60 с)', ovReset: 'Сбросить привязку',
      ovServerBtn: 'Сменить сервер', ovQuit: 'Выйти из плеера',
    });
    assert.equal(await page.locator('#overlay .hint').textContent(),
      'F2 — это окно · Ctrl+Shift+Q — выйти из плеера');
    assert.match(await page.locator('#overlay h2').textContent(), /^Kovalendra плеер/);
    await page.keyboard.press('Escape');
    assert.equal(await isOn(page, 'overlay'), false);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).cursor), 'none');
    await page.keyboard.press('Escape');
    assert.equal(await isOn(page, 'overlay'), false);
    await page.keyboard.press('F2');
    await page.keyboard.press('F2');
    assert.equal(await isOn(page, 'overlay'), false);
  });
});

test('overlay lines follow the document while open, with their fallbacks', async () => {
  // Before any document arrives every line shows its fallback.
  await withPage(browser, baseState(), { stateMode: 'fail', clock: true }, async ({ page, srv }) => {
    await until(() => srv.stateHits.length >= 1, { what: 'first poll' });
    await page.keyboard.press('F2');
    const empty = await overlayTexts(page);
    assert.deepEqual(
      [empty.ovVer, empty.ovLoc, empty.ovServer, empty.ovDevice, empty.ovCode, empty.ovNet,
        empty.ovSync, empty.ovCount, empty.ovNow, empty.ovSound, empty.ovArea, empty.ovUpdate],
      ['', '— не привязан —', '—', '—', '—', 'нет связи', '—', '0', '—',
        'включён, громкость 100%', 'нет — показ на весь экран', 'установлена последняя версия']);

    srv.stateMode = 'ok';
    const base = pairedState([]);
    const area = { x: 1920, y: 0, w: 1536, h: 864, fit: 'crop', monitor: 2 };
    const cases = [
      [{ mute: true, muted_at: true }, { ovSound: 'выключен в config.json' }],
      [{ muted_at: true, volume: 40 }, { ovSound: 'выключен в кабинете (сейчас)' }],
      [{ volume: 150 }, { ovSound: 'включён, громкость 100%' }],
      [{ volume: -5 }, { ovSound: 'включён, громкость 0%' }],
      [{ online: false }, { ovNet: 'нет связи' }],
      [{ last_error: 'сервер не отвечает' }, { ovNet: 'сервер не отвечает' }],
      [{ last_error: 'x', progress: 'загрузка 1 из 3' }, { ovNet: 'загрузка 1 из 3' }],
      [{ update_note: 'готова версия 1.4.0' }, { ovUpdate: 'готова версия 1.4.0' }],
      [{ black: true }, { ovArea: 'нет — показ на весь экран · сейчас чёрный экран (точка закрыта)' }],
      [{ area, area_fit: 'cover', area_mon: '2560×1440, масштаб 150%' },
        { ovArea: '1536×864 от 1920,0, монитор 2 — 2560×1440, масштаб 150%' }],
      [{ area: { ...area, monitor: 0 }, area_fit: 'cover', area_mon: '' },
        { ovArea: '1536×864 от 1920,0, монитор 1 (основной)' }],
    ];
    for (const [patch, want] of cases) {
      srv.state = { ...base, ...patch };
      await page.clock.runFor(2000);
      const [key, value] = Object.entries(want)[0];
      await page.waitForFunction(([k, v]) => document.getElementById(k).textContent === v, [key, value])
        .catch(async () => assert.fail(`${JSON.stringify(patch)}: ${key} is "${await text(page, key)}"`));
    }
  });
});

test('reset buttons need two presses, re-armed by reopening, then reset and poll', async () => {
  await withPage(browser, pairedState([item('red.mp4'), item('blue.mp4')]), {}, async ({ page, srv }) => {
    await page.waitForSelector('video.on');
    await page.keyboard.press('F2');
    await page.click('#ovReset');
    assert.equal(await text(page, 'ovReset'), 'Точно сбросить? Нажмите ещё раз');
    await page.click('#ovServerBtn');
    assert.equal(await text(page, 'ovServerBtn'), 'Точно сменить? Нажмите ещё раз');
    await page.keyboard.press('Escape');
    await page.keyboard.press('F2');
    assert.equal(await text(page, 'ovReset'), 'Сбросить привязку');
    assert.equal(await text(page, 'ovServerBtn'), 'Сменить сервер');
    await page.click('#ovReset');
    await page.waitForTimeout(300);
    assert.equal(srv.postsTo('/reset').length, 0, 'one press must not reset');

    // A refused reset changes nothing on the page.
    srv.failPosts = ['/reset'];
    await page.click('#ovReset');
    await until(() => srv.postsTo('/reset').length === 1, { what: 'reset post' });
    await page.waitForTimeout(300);
    assert.equal(await isOn(page, 'overlay'), true);
    assert.equal(await page.locator('video.on').count(), 1);

    // The second press of a fresh pair goes through: stop, close, poll.
    srv.failPosts = [];
    srv.state = { ...pairedState([]), paired: false, location_code: '', pairing_code: '111222', rev: 9 };
    await page.keyboard.press('Escape');
    await page.keyboard.press('F2');
    await page.click('#ovReset');
    await page.click('#ovReset');
    await until(() => srv.postsTo('/reset').length === 2, { what: 'second reset post' });
    const sent = srv.postsTo('/reset')[1];
    assert.deepEqual(JSON.parse(sent.body), { all: false });
    assert.equal(sent.type, 'application/json');
    await page.waitForFunction(() => document.getElementById('pairing').classList.contains('on'));
    assert.ok(srv.stateHits.some((t) => t >= sent.t && t - sent.t < 1000), 'poll right after the reset');
    assert.equal(await isOn(page, 'overlay'), false);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#area video')]
      .map((v) => [v.classList.contains('on'), v.hasAttribute('src')])), [[false, false], [false, false]]);

    await page.keyboard.press('F2');
    await page.click('#ovServerBtn');
    await page.click('#ovServerBtn');
    await until(() => srv.postsTo('/reset').length === 3, { what: 'server reset post' });
    assert.deepEqual(JSON.parse(srv.postsTo('/reset')[2].body), { all: true });
    await page.waitForFunction(() => !document.getElementById('overlay').classList.contains('on'));
  });
});

test('quit: Ctrl+Shift+Q by physical key in any layout, and the button', async () => {
  await withPage(browser, pairedState([]), {}, async ({ page, srv }) => {
    await page.waitForSelector('#waiting.on');
    const cdp = await page.context().newCDPSession(page);
    // A Russian layout: the Q key gives "Й"; Ctrl = 2, Shift = 8.
    const press = async (modifiers, key, code) => {
      const ev = { modifiers, key, code, windowsVirtualKeyCode: code === 'KeyQ' ? 81 : 87 };
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...ev });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...ev });
    };
    await press(2 | 8, 'Й', 'KeyQ');
    await until(() => srv.postsTo('/quit').length === 1, { what: 'quit by key' });
    assert.deepEqual(JSON.parse(srv.postsTo('/quit')[0].body), {});

    await page.keyboard.press('F2');
    await press(2 | 8, 'Й', 'KeyQ');
    await until(() => srv.postsTo('/quit').length === 2, { what: 'quit by key over the overlay' });

    // Without Shift, or another key, nothing is sent.
    await press(2, 'й', 'KeyQ');
    await press(2 | 8, 'Ц', 'KeyW');
    await page.waitForTimeout(300);
    assert.equal(srv.postsTo('/quit').length, 2);

    await page.click('#ovQuit');
    await until(() => srv.postsTo('/quit').length === 3, { what: 'quit by button' });
    assert.equal(srv.postsTo('/quit')[2].type, 'application/json');
  });
});

test('check frame shows for 60 s and a second press restarts the 60 s', async () => {
  await withPage(browser, pairedState([]), { clock: true }, async ({ page, srv }) => {
    await page.waitForSelector('#waiting.on');
    await page.keyboard.press('F2');
    await page.click('#ovFrame');
    assert.equal(await isOn(page, 'overlay'), false);
    assert.equal(await isOn(page, 'frame'), true);
    assert.equal(await text(page, 'frameText'), 'весь экран');
    await until(() => srv.logs().length === 1, { what: 'frame report' });
    assert.deepEqual(srv.logs(), ['проверочная рамка: нет — показ на весь экран']);

    await page.clock.fastForward(50000);
    assert.equal(await isOn(page, 'frame'), true);
    await page.keyboard.press('F2');
    await page.click('#ovFrame');
    await page.clock.fastForward(50000);
    assert.equal(await isOn(page, 'frame'), true, 'still shown 100 s after the first press');
    await page.clock.fastForward(11000);
    assert.equal(await isOn(page, 'frame'), false);
    assert.equal(srv.logs().length, 2);
  });
});

test('LED area at device pixel ratio 1.25 sits at 80,40 sized 1024x576', async () => {
  const area = { x: 100, y: 50, w: 1280, h: 720, fit: 'crop', monitor: 0 };
  const st = pairedState([item('red.mp4'), item('long.mp4')],
    { area, area_fit: 'cover', area_mon: '1920×1080, масштаб 125%', fit: 'fill' });
  await withPage(browser, st, { dpr: 1.25 }, async ({ page, context, srv }) => {
    await page.waitForSelector('video.on');
    const rect = (id) => page.evaluate((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    }, id);
    assert.equal(await page.evaluate(() => devicePixelRatio), 1.25);
    assert.deepEqual(await rect('area'), [80, 40, 1024, 576]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#area video')]
      .map((v) => getComputedStyle(v).objectFit)), ['cover', 'cover']);

    await page.keyboard.press('F2');
    assert.equal(await text(page, 'ovArea'), '1280×720 от 100,50, монитор 1 (основной) — 1920×1080, масштаб 125%');
    await page.click('#ovFrame');
    assert.deepEqual(await rect('frame'), [80, 40, 1024, 576]);
    assert.equal(await text(page, 'frameText'), '1280×720');
    await until(() => srv.logs().length === 1, { what: 'frame report' });
    assert.equal(srv.logs()[0],
      'проверочная рамка: 1280×720 от 100,50, монитор 1 (основной) — 1920×1080, масштаб 125%');

    // On screen: the clip's colour inside the area, black outside it. The
    // 8-second clip, so that a slow screenshot still finds it on screen.
    await page.waitForFunction(() => {
      const v = document.querySelector('video.on');
      return v && v.dataset.key.endsWith('long.mp4') && v.currentTime > 0.2;
    });
    const [inside, left, below] = await pixels(context, await page.screenshot({ scale: 'css' }),
      [[300, 300], [40, 300], [600, 660]]);
    assert.ok(near(inside, RGB['long.mp4']), `inside the area: ${inside}`);
    assert.ok(near(left, [0, 0, 0], 8), `left of the area: ${left}`);
    assert.ok(near(below, [0, 0, 0], 8), `below the area: ${below}`);

    // Without an area the container fills the window and takes the configured fit.
    srv.set({ area: null, area_fit: '', area_mon: '' });
    await page.waitForFunction(() => document.getElementById('area').getBoundingClientRect().width === 1280);
    assert.deepEqual(await rect('area'), [0, 0, 1280, 720]);
    assert.deepEqual(await rect('frame'), [0, 0, 1280, 720]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('va')).objectFit), 'fill');
  });
});

test('a right click opens no context menu', async () => {
  await withPage(browser, pairedState([]), {}, async ({ page }) => {
    await page.waitForSelector('#waiting.on');
    await page.mouse.click(400, 300, { button: 'right' });
    await page.keyboard.press('F2');
    await page.click('#ovLoc', { button: 'right' });
    assert.deepEqual(await page.evaluate(() => window.__kp.menus), [true, true]);
  });
});
