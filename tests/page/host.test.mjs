// The page in Debian's Chromium against the real console host (test pattern for a screen, approval
// off), tried as a new user would on 127.0.0.1 and under a plain host name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const hostBinary = process.env.QV_HOST_BINARY;
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
// The web server takes sockets from pages under this machine's own name; the browser is told it is 127.0.0.1.
const lanName = os.hostname().toLowerCase();
const password = 'right horse 42';

let browser;
let home;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function startHost() {
  const dir = fs.mkdtempSync(path.join(home, 'host-'));
  const [native, web] = [await freePort(), await freePort()];
  const env = { PATH: process.env.PATH, HOME: dir, QV_NATIVE_PORT: String(native), QV_HTTP_PORT: String(web), QV_LAN: '0',
    QV_TEST_PATTERN: '1', QV_TEST_TONE: '1', QV_INPUT_DRY: '1', NO_COLOR: '1', QUORVANE_PASS: password, QUORVANE_AUTO_ACCEPT: '1' };
  const child = spawn(hostBinary, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      const r = await fetch(`http://127.0.0.1:${web}/info`);
      if (r.ok) return { child, port: web, info: await r.json(), output: () => out };
    } catch (e) { /* not up yet */ }
    if (child.exitCode !== null || Date.now() > deadline) throw new Error('the host did not start:\n' + out);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopHost(h, signal = 'SIGTERM') {
  if (h.child.exitCode !== null || h.child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => { h.child.once('exit', resolve); h.child.kill(signal); });
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-host-'));
  process.env.HOME = home;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run',
      '--disable-sync', '--disable-quic', `--host-resolver-rules=MAP ${lanName} 127.0.0.1`],
  });
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000, polling: 50 });
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// The test pattern: red grows across, green grows down (blue and the white box change with time).
async function expectPattern(page) {
  await until(page, () => document.getElementById('screen').width === 1280 && document.getElementById('waiting').hidden);
  const px = await page.evaluate(() => {
    const g = document.getElementById('screen').getContext('2d');
    return [[160, 100], [1120, 100], [160, 620], [1120, 620]].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 2)));
  });
  const want = [[160, 100], [1120, 100], [160, 620], [1120, 620]].map(([x, y]) => [Math.floor(x * 255 / 1280), Math.floor(y * 255 / 720)]);
  px.forEach((got, k) => got.forEach((v, c) => assert.ok(Math.abs(v - want[k][c]) < 30, `point ${k}: ${got} want ${want[k]}`)));
}

async function login(page, pw) {
  await page.fill('#pw', pw);
  await page.click('#go');
}

test('127.0.0.1: host role, wrong then right password, H.264 pictures that keep coming, a host that stops', { skip: !hostBinary }, async () => {
  const h = await startHost();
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
    // Far more pictures than the send window holds: acknowledgements reach the host.
    await until(page, () => video.drawnCount > 90);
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
  } finally {
    await context.close();
    await stopHost(h, 'SIGKILL');
  }
});

test('127.0.0.1 with #jpeg, and the plain host name (legacy login): JPEG pictures', { skip: !hostBinary }, async () => {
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
  } finally {
    await context.close();
    await stopHost(h);
  }
});
