'use strict';
// The setup, pairing, waiting and player screens: which one the document
// selects, their texts, the status line and the setup form.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { baseState, pairedState, item } = require('./lib/server');
const { launch, until, pixels, near, artifact } = require('./lib/browser');
const { withPage } = require('./lib/pages');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const shown = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.screen.on')].map((e) => e.id).join(','));
const text = (page, id) => page.locator('#' + id).textContent();
const waitScreen = (page, id) => page.waitForFunction((id) =>
  [...document.querySelectorAll('.screen.on')].map((e) => e.id).join(',') === id, id);
const cursorHidden = (page) => page.evaluate(() =>
  getComputedStyle(document.querySelector('h1')).cursor === 'none');

test('without a server the setup screen shows, with pointer and focus in the field', async () => {
  await withPage(browser, baseState(), { clock: true }, async ({ page, srv }) => {
    await waitScreen(page, 'setup');
    const setup = page.locator('#setup');
    assert.equal(await setup.locator('h1').textContent(), 'Адрес сервера');
    assert.equal(await setup.locator('p').textContent(),
      'Введите адрес, который вам выдали вместе с панелью управления.');
    assert.equal(await setup.locator('button').textContent(), 'Подключить');
    assert.equal(await setup.locator('.brand').innerText(), 'KOVALENDRA ПЛЕЕР');
    assert.match(await page.locator('#serverInput').getAttribute('placeholder'), /^api-[a-z0-9-]+\.[a-z.]+$/);
    assert.equal(await page.locator('#serverInput').getAttribute('spellcheck'), 'false');
    assert.equal(await page.locator('#setupForm').getAttribute('autocomplete'), 'off');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'serverInput');
    assert.equal(await cursorHidden(page), false);
    assert.equal(await page.title(), 'Kovalendra Плеер');

    // An overlay opened over the setup screen keeps what it showed at opening.
    await page.keyboard.press('F2');
    assert.equal(await text(page, 'ovDevice'), '—');
    srv.set({ device_id: 'win-later-00000001' });
    const hits = srv.stateHits.length;
    await page.clock.runFor(4000);
    await until(() => srv.stateHits.length >= hits + 2, { what: 'two more polls' });
    await page.waitForTimeout(200);
    assert.equal(await text(page, 'ovDevice'), '—');
    assert.equal(await shown(page), 'setup');
  });
});

test('setup form: refusal, failed request, then a good address moves on at once', async () => {
  await withPage(browser, baseState(), { clock: true }, async ({ page, srv }) => {
    await waitScreen(page, 'setup');
    // Stop the page's timers: from here on only the form may cause a poll.
    await page.clock.pauseAt(Date.now() + 1000);
    const example = await page.locator('#serverInput').getAttribute('placeholder');

    await page.fill('#serverInput', 'not an address');
    await page.click('#setup button');
    await page.waitForFunction(() => document.getElementById('setupErr').textContent !== '');
    assert.equal(await text(page, 'setupErr'), 'Не похоже на адрес сервера. Пример: ' + example);
    const sent = srv.postsTo('/setup')[0];
    assert.deepEqual(JSON.parse(sent.body), { server: 'not an address' });
    assert.equal(sent.type, 'application/json');
    assert.equal(sent.origin, srv.url.replace(/\/$/, ''));
    assert.equal(await shown(page), 'setup');

    srv.setupReply = () => ({ status: 500, type: 'text/plain', body: 'boom' });
    await page.click('#setup button');
    await page.waitForFunction(() => document.getElementById('setupErr').textContent === 'Не удалось сохранить адрес');

    srv.setupReply = null;
    const polls = srv.stateHits.length;
    await page.fill('#serverInput', 'api-demo.example.com');
    await page.press('#serverInput', 'Enter');
    await waitScreen(page, 'pairing');
    assert.equal(srv.stateHits.length, polls + 1, 'exactly the one poll that the form started');
    assert.equal(await text(page, 'setupErr'), '');
    assert.equal(await text(page, 'pairCode'), '582014');
    assert.equal(await text(page, 'pairServer'), 'https://api-demo.example.com');
  });
});

test('pairing screen: code, device, server and each status line', async () => {
  const st = { ...baseState(), configured: true, server: 'https://api-demo.example.com',
    pairing_code: '730164', device_id: 'win-kassa-3-9f00aa12' };
  await withPage(browser, st, { clock: true }, async ({ page, srv }) => {
    await waitScreen(page, 'pairing');
    const pairing = page.locator('#pairing');
    assert.equal(await pairing.locator('h1').textContent(), 'Код сопряжения');
    assert.equal(await pairing.locator('p').textContent(),
      'Откройте панель управления, раздел «Сопряжение», и привяжите этот код к нужной точке. Показ начнётся сам.');
    assert.equal(await pairing.locator('p b').textContent(), '«Сопряжение»');
    assert.equal(await text(page, 'pairCode'), '730164');
    assert.equal(await text(page, 'pairDevice'), 'win-kassa-3-9f00aa12');
    assert.equal(await text(page, 'pairServer'), 'https://api-demo.example.com');
    assert.deepEqual(await pairing.locator('th').allTextContents(), ['Устройство', 'Сервер']);
    assert.equal(await cursorHidden(page), true);

    const cases = [
      [{}, 'Подключение к серверу…', 'net', 'rgb(139, 147, 167)'],
      [{ online: true }, 'Связь с сервером есть', 'net ok', 'rgb(62, 207, 142)'],
      [{ online: true, last_error: 'нет ответа сервера' }, 'нет ответа сервера', 'net bad', 'rgb(255, 107, 107)'],
      [{ last_error: 'e', progress: 'загрузка 2 из 5' }, 'загрузка 2 из 5', 'net ok', 'rgb(62, 207, 142)'],
    ];
    for (const [patch, want, cls, dot] of cases) {
      srv.state = { ...st, ...patch };
      await page.clock.runFor(2000);
      await page.waitForFunction((w) => document.getElementById('pairNet').textContent === w, want);
      const got = await page.evaluate(() => {
        const el = document.getElementById('pairNet');
        return { cls: el.className, dot: getComputedStyle(el, '::before').backgroundColor,
          color: getComputedStyle(el).color };
      });
      assert.equal(got.cls, cls, want);
      assert.equal(got.dot, dot, want);
      assert.equal(got.color === 'rgb(255, 107, 107)', cls === 'net bad', want);
    }
  });
});

test('waiting screen: nothing cached, and everything cached failing', async () => {
  await withPage(browser, pairedState([]), {}, async ({ page, srv }) => {
    await waitScreen(page, 'waiting');
    assert.equal(await text(page, 'waitTitle'), 'Нет роликов для показа');
    assert.equal(await text(page, 'waitText'),
      'Как только ролик появится в медиаплане этой точки, он загрузится и начнёт крутиться.');
    assert.equal(await text(page, 'waitLoc'), 'SHOP-17');
    assert.equal(await text(page, 'waitServer'), 'https://api-demo.example.com');
    assert.equal(await text(page, 'waitNet'), 'Связь с сервером есть');
    assert.deepEqual(await page.locator('#waiting th').allTextContents(), ['Точка', 'Сервер']);

    srv.setItems([item('bad clip.mp4', { label: 'Битый' })]);
    await page.waitForFunction(() => document.getElementById('waitTitle').textContent === 'Не удаётся показать ролики');
    assert.equal(await text(page, 'waitText'),
      'Формат видео не поддерживается. Загрузите ролик в формате MP4 (H.264) — он подхватится сам.');
    assert.equal(await shown(page), 'waiting');
    assert.deepEqual(srv.logs(), ['не удалось показать «Битый»: формат не поддерживается браузером — пропускаю']);

    // Cached items keep the pairing screen away even while unpaired.
    srv.set({ paired: false, location_code: '' });
    const hits = srv.stateHits.length;
    await until(() => srv.stateHits.length >= hits + 1, { what: 'a poll' });
    await page.waitForTimeout(200);
    assert.equal(await shown(page), 'waiting');
  });
});

test('items outside their hours: the player screen, black', async () => {
  const st = pairedState([item('red.mp4', { time_start: '08:00', time_end: '09:00' })], { now_min: 600 });
  await withPage(browser, st, { clock: true }, async ({ page, context, srv }) => {
    await waitScreen(page, 'player');
    await page.clock.runFor(5000);  // one watchdog tick: still nothing to start
    await page.waitForTimeout(200);
    assert.equal(await shown(page), 'player');
    assert.equal(await page.locator('video.on').count(), 0);
    assert.equal(srv.mediaHits.length, 0);
    const [mid] = await pixels(context, await page.screenshot(), [[640, 360]]);
    assert.ok(near(mid, [0, 0, 0], 8), `expected black, got ${mid}`);
  });
});

test('screenshots of setup, pairing, waiting and overlay at 1920x1080', async () => {
  const viewport = { width: 1920, height: 1080 };
  await withPage(browser, baseState(), { viewport }, async ({ page, srv }) => {
    await waitScreen(page, 'setup');
    await page.fill('#serverInput', 'api-demo.example.com');
    await page.screenshot({ path: artifact('setup.png') });

    srv.state = { ...baseState(), configured: true, server: 'https://api-demo.example.com',
      pairing_code: '730164', device_id: 'win-kassa-3-9f00aa12', online: true };
    await waitScreen(page, 'pairing');
    await page.screenshot({ path: artifact('pairing.png') });

    srv.state = pairedState([]);
    await waitScreen(page, 'waiting');
    await page.screenshot({ path: artifact('waiting.png') });

    srv.state = pairedState([], { update_note: '', area: { x: 0, y: 0, w: 1536, h: 864, fit: 'contain', monitor: 0 },
      area_fit: 'contain', area_mon: '1920×1080, масштаб 125%', volume: 80 });
    const hits = srv.stateHits.length;
    await until(() => srv.stateHits.length > hits, { what: 'a poll' });
    await page.waitForTimeout(200);
    await page.keyboard.press('F2');
    await page.waitForFunction(() => document.getElementById('overlay').classList.contains('on'));
    await page.screenshot({ path: artifact('overlay.png') });
    await page.keyboard.press('Tab');
    await page.screenshot({ path: artifact('overlay-focus.png') });
  });
});

test('leaving the page sends the farewell to /bye', async () => {
  await withPage(browser, pairedState([]), {}, async ({ page, srv }) => {
    await waitScreen(page, 'waiting');
    assert.equal(srv.postsTo('/bye').length, 0);
    await page.goto('about:blank');
    await until(() => srv.postsTo('/bye').length === 1, { what: 'farewell beacon' });
    assert.equal(srv.postsTo('/bye')[0].method, 'POST');
  });
});
