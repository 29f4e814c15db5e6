// The page in Debian's Chromium against the real console host (test pattern for a screen, approval
// off), tried as a new user would on 127.0.0.1 and under a plain host name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hostBinary, lanName, password, startHost as start, answer, stopHost, launchBrowser, until, text, expectPattern, login } from './real_host.mjs';

let browser;
let home;
const startHost = (opts) => start(home, opts);

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-host-'));
  process.env.HOME = home;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test('127.0.0.1: host role, wrong then right password, H.264 pictures that keep coming, a host that stops and comes back with a new password', { skip: !hostBinary }, async () => {
  const h = await startHost();
  let again = null;
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${h.port}/`);
    await until(page, (name) => document.getElementById('subtitle').textContent === 'Connecting to: ' + name, h.info.name);
    assert.equal(await page.evaluate(() => document.getElementById('idRow').hidden), true);
    await login(page, 'wrong horse');
    await until(page, () => document.getElementById('msg').textContent.startsWith('Rejected'));
    assert.equal(await text(page, 'msg'), 'Rejected: wrong password (the computer may have a new one)');

    await login(page, password);
    await expectPattern(page);
    // Far more pictures than the send window holds: acknowledgements reach the host. A host under the
    // sanitizers on two busy cores may send only one or two pictures a second: four minutes for this one.
    await page.waitForFunction(() => video.drawnCount > 90, null, { timeout: 240000, polling: 50 });
    await page.click('#bSettings');
    assert.match(await text(page, 'info'), /EncodingH\.264 \(WebCodecs\)/);

    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
        .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
    });
    await stopHost(h, 'SIGKILL');
    await until(page, () => !document.getElementById('lost').hidden);
    assert.equal(await text(page, 'lostTitle'), 'Connection lost');
    const toasts = await page.evaluate(() => window.__toasts);
    assert.deepEqual(toasts.filter((t) => t.startsWith('Connection lost')), [1, 2, 3, 4].map((n) => `Connection lost, reconnecting… (${n})`));

    // Started again with a new password: Reconnect is refused, and the page says so on the login card
    // instead of offering the same Reconnect again.
    again = await startHost({ again: h, env: { QUORVANE_PASS: 'new horse 7' } });
    await page.click('#lostReconnect');
    await until(page, () => document.getElementById('msg').textContent.startsWith('Rejected'));
    assert.equal(await text(page, 'msg'), 'Rejected: the computer has a new password. Enter the one shown on that computer.');
    assert.equal(await page.evaluate(() => !document.getElementById('login').hidden && document.getElementById('lost').closest('[hidden]') !== null), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    await login(page, 'new horse 7');
    await expectPattern(page);
  } finally {
    await context.close();
    await stopHost(h, 'SIGKILL');
    if (again) await stopHost(again);
  }
});

test('127.0.0.1: a host frozen during the session: "connection lost" and the first retry within 20 s, the session back once it runs again', { skip: !hostBinary }, async (t) => {
  const h = await startHost();
  const context = await browser.newContext();
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', () => sockets.push(Date.now()));
  let frozen = false;
  try {
    await page.goto(`http://127.0.0.1:${h.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
    await login(page, password);
    await expectPattern(page);
    const opened = sockets.length;
    // Taken before the host stops, so that a slow machine can only make the page look late.
    const t0 = Date.now();
    h.child.kill('SIGSTOP');
    frozen = true;
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Connection lost, reconnecting…'), null,
      { timeout: 40000, polling: 50 });
    const lost = Date.now() - t0;
    while (sockets.length === opened && Date.now() - t0 < 40000) await new Promise((r) => setTimeout(r, 50));
    assert.ok(sockets.length > opened, 'no retry');
    const retry = sockets[opened] - t0;
    t.diagnostic(`"connection lost" after ${lost} ms, the first retry after ${retry} ms`);
    assert.ok(lost <= 20000 && retry <= 20000, `"connection lost" after ${lost} ms, the first retry after ${retry} ms`);
    assert.equal(await page.evaluate(() => !document.getElementById('viewer').hidden), true);

    h.child.kill('SIGCONT');
    frozen = false;
    await until(page, () => document.getElementById('toast').textContent === 'Reconnected ✓');
    const drawn = await page.evaluate(() => video.drawnCount);
    await until(page, (n) => video.drawnCount > n + 3, drawn);
  } finally {
    if (frozen) h.child.kill('SIGCONT');
    await context.close();
    await stopHost(h);
  }
});

test('127.0.0.1 with #jpeg, and the plain host name (sealed on the bundled crypto): JPEG pictures', { skip: !hostBinary }, async () => {
  const h = await startHost();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${h.port}/#jpeg`);
    await login(page, password);
    await expectPattern(page);
    await page.click('#bSettings');
    assert.match(await text(page, 'info'), /EncodingJPEG \(slow path\)/);
    await page.click('#bDisconnect');

    const lan = await context.newPage();
    await lan.goto(`http://${lanName}:${h.port}/`);
    await until(lan, () => document.getElementById('hint').textContent.includes('⚠️'));
    assert.equal(await lan.evaluate(() => window.isSecureContext), false);
    assert.equal(await lan.isChecked('#remember'), false);
    await login(lan, password);
    await expectPattern(lan);
    assert.doesNotMatch(h.output(), /without encryption/);
  } finally {
    await context.close();
    await stopHost(h);
  }
});

test('127.0.0.1: trusted at the console, a reload logs in as that device with the password field empty', { skip: !hostBinary }, async () => {
  const h = await startHost({ ask: true });
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${h.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
    await login(page, password);
    await answer(h, '*** Connection request:', 1, 't');
    await expectPattern(page);
    // The token the computer gave, as the page itself reads it back through its sealed storage.
    await until(page, () => vault.has(devKey('')));
    const token = await page.evaluate(() => vault.get(devKey('')));
    assert.match(token, /^[0-9a-f]{64}$/);
    const stored = await page.evaluate(() => JSON.stringify(Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]))));
    assert.ok(!stored.includes(token) && !stored.includes(password), stored);

    await page.reload();
    await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: ')
      && document.getElementById('pw').placeholder === 'Not needed: this device is trusted');
    assert.equal(await page.inputValue('#pw'), '');
    await page.click('#go');
    // A trusted device is still asked about, now as a known one.
    await answer(h, '*** Trusted device:', 1, 'a');
    await expectPattern(page);
    assert.equal(await page.evaluate(() => st.sec.deviceLogin), true);
    assert.equal(h.output().split('*** Connection request:').length - 1, 1);
  } finally {
    await context.close();
    await stopHost(h);
  }
});
