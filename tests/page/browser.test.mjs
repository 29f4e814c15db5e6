// The page in Debian's Chromium against the scripted fake host, tried as a new user would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { FakeHost, frameBytes } from './fake_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageFile = process.env.QV_BROWSER_PAGE_FILE || path.resolve(here, '../../build/debug/web/page.html');
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const lanName = 'qv-lan.test';
const hostile = '<img src=x onerror="window.__pwned=1">';
const token = 'c0ffee'.padEnd(64, '7');

let browser;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-'));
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

async function withHost(script, fn, file = pageFile) {
  const host = await new FakeHost(file, script).listen();
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  try {
    await fn(host, page, context);
    assert.deepEqual(host.errors, []);
    assert.deepEqual(problems.filter((p) => !p.includes('WebSocket') && !p.includes('status of 404')), []);
  } finally {
    await context.close();
    await host.stop();
  }
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000, polling: 50 });
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).closest('[hidden]'), id);

// A JPEG of four coloured quarters, made by the browser itself.
const quarters = [[255, 0, 0], [0, 200, 0], [0, 0, 255], [255, 255, 255]];
async function quarterJpeg(w, h) {
  const p = await browser.newPage();
  const bytes = await p.evaluate(async ([w, h, colours]) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    colours.forEach(([r, gr, b], k) => { g.fillStyle = `rgb(${r},${gr},${b})`; g.fillRect((k % 2) * w / 2, Math.floor(k / 2) * h / 2, w / 2, h / 2); });
    const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, [w, h, quarters]);
  await p.close();
  return new Uint8Array(bytes);
}

// The same quarters as H.264 access units (Annex B, one delimiter each) from ffmpeg's x264, or null
// when ffmpeg is missing.
function quarterH264(w, h, frames) {
  const rgb = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) rgb.set(quarters[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)], (y * w + x) * 3);
  }
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${w}x${h}`, '-r', '30',
    '-i', '-', '-c:v', 'libx264', '-profile:v', 'baseline', '-tune', 'zerolatency', '-pix_fmt', 'yuv420p', '-qp', '10',
    '-x264-params', 'aud=1:keyint=1000', '-f', 'h264', '-'], { input: Buffer.concat(Array(frames).fill(rgb)), maxBuffer: 1 << 26 });
  if (r.error || r.status !== 0) return null;
  const out = r.stdout;
  const starts = [];
  for (let i = 0; i + 3 < out.length; i++) {
    if (out[i] === 0 && out[i + 1] === 0 && out[i + 2] === 1 && (out[i + 3] & 0x1f) === 9) starts.push(i > 0 && out[i - 1] === 0 ? i - 1 : i);
  }
  const units = starts.map((at, k) => new Uint8Array(out.subarray(at, starts[k + 1] ?? out.length)));
  assert.equal(units.length, frames);
  return units;
}

async function expectQuarters(page, w, h) {
  await until(page, ([w, h]) => {
    const c = document.getElementById('screen');
    return c.width === w && c.height === h && document.getElementById('waiting').hidden;
  }, [w, h]);
  const px = await page.evaluate(([w, h]) => {
    const g = document.getElementById('screen').getContext('2d');
    return [[w / 4, h / 4], [3 * w / 4, h / 4], [w / 4, 3 * h / 4], [3 * w / 4, 3 * h / 4]]
      .map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [w, h]);
  px.forEach((got, k) => got.forEach((v, c) => assert.ok(Math.abs(v - quarters[k][c]) < 40, `quarter ${k}: ${got}`)));
}

const welcome = (extra = {}) => ({ t: 'welcome', v: 6, codec: 'jpeg', jpeg: true, name: 'Office PC', os: 'linux', preset: 'balanced', fps: 30,
  resume: 'resume-1', ask: false, audio: false, cursor: true, perms: { control: true, sound: true, files: true, clipboard: true }, safe: false, ...extra });

test('relay role: the ID is asked, an invite link connects at once and the computer joins the recents', async () => {
  const script = {
    info: null,
    async onAuth(s, auth) {
      assert.equal(s.hello.id, '123456789');
      assert.equal(s.hello.e2e, true);
      assert.equal(auth.device, undefined);
      assert.match(auth.vid, /^[0-9a-f]{32}$/);
      await s.send({ t: 'wait' });
      await new Promise((r) => setTimeout(r, 300));
      await s.send(welcome({ name: 'Desk' }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await until(page, () => document.getElementById('idRow').hidden === false);
    await page.click('#go');
    assert.equal(await text(page, 'msg'), 'Enter the full 9-digit computer ID.');
    await page.fill('#cid', '12a3456');
    assert.equal(await page.inputValue('#cid'), '123 456');

    await page.goto('about:blank');
    await page.goto(`http://127.0.0.1:${host.port}/#id=123456789&pw=right%20horse`);
    await until(page, () => !document.getElementById('viewer').hidden);
    assert.equal(await page.evaluate(() => location.href.includes('#')), false);
    assert.equal(await page.isChecked('#remember'), false);
    const recents = await page.evaluate(() => JSON.parse(localStorage.getItem('qv_recents')));
    assert.deepEqual(recents.map((r) => [r.id, r.name]), [['123456789', 'Desk']]);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_pw_123456789')), null);
    await page.click('#bDisconnect');
    await until(page, () => !document.getElementById('login').hidden);
    await until(page, () => !document.getElementById('recent').hidden);
    assert.match(await text(page, 'recentList'), /123 456 789\s*Desk/);
    assert.ok((await host.lastSession().waitFor((m) => m.t === 'bye')));
  });
});

test('several screens: the sheet opens once, direct and ask-first choices', async () => {
  const monitors = {
    list: [{ i: 0, name: 'Left', w: 1920, h: 1080, x: 0, y: 0, primary: true, open: true, shared: true },
      { i: 1, name: 'Right', w: 1280, h: 1024, x: 1920, y: 0, primary: false, open: true, shared: true },
      { i: 2, name: 'TV', w: 1920, h: 1080, x: 3200, y: 0, primary: false, open: false, shared: true }],
    unshared: [], current: 0,
  };
  let auths = 0;
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s, auth) {
      auths++;
      if (auths === 2) assert.equal(auth.resume, 'resume-1');
      await s.send(welcome({ monitors }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('sheetScreens').hidden);
    assert.equal(await visible(page, 'bScreens'), true);
    assert.equal(await page.locator('#screenMap button').count(), 3);
    assert.match(await page.getAttribute('#screenMap button:nth-child(3)', 'title'), /^TV · 1920×1080 — the computer's user is asked first$/);
    await page.click('#screenMap button:nth-child(2)');
    await host.lastSession().waitFor((m) => m.t === 'monitor' && m.i === 1);
    assert.equal(await page.evaluate(() => document.getElementById('sheetScreens').hidden), true);

    host.dropAll();
    await until(page, () => document.getElementById('toast').textContent.startsWith('Reconnected'));
    assert.equal(auths, 2);
    assert.equal(await page.evaluate(() => document.getElementById('sheetScreens').hidden), true);

    await page.click('#bScreens');
    await page.click('#screenMap button:nth-child(3)');
    await host.lastSession().waitFor((m) => m.t === 'monitor' && m.i === 2);
    assert.equal(await page.evaluate(() => document.getElementById('sheetScreens').hidden), false);
    assert.match(await text(page, 'screenMap'), /asking…/);
    assert.equal(await text(page, 'screenNote'), "Asked the computer's user to show screen 3…");
    await host.lastSession().send({ t: 'monitor_no' });
    await until(page, () => document.getElementById('screenNote').textContent.includes('kept the current screen (screen 3'));
  });
});

test('hostile texts from the computer and from storage stay text', async () => {
  const script = {
    info: { role: 'relay' },
    async onAuth(s) {
      await s.send(welcome({ name: hostile, v: hostile, monitors: { list: [{ i: 0, name: hostile, w: 800, h: 600, open: true, shared: true }, { i: 1, name: hostile, open: true, shared: true }], current: 0 } }));
      await s.send({ t: 'note', text: hostile });
      await s.send({ t: 'clip', text: hostile });
      await new Promise((r) => setTimeout(r, 500));
      await s.send({ t: 'reject', msg: hostile });
    },
  };
  await withHost(script, async (host, page, context) => {
    await context.addInitScript((h) => {
      if (!localStorage.getItem('qv_recents')) localStorage.setItem('qv_recents', JSON.stringify([{ id: '987654321', name: h, ts: 1 }]));
    }, hostile);
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await until(page, () => !document.getElementById('recent').hidden);
    assert.match(await text(page, 'recentList'), /<img src=x/);
    await page.fill('#cid', '111222333');
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('clipBar').hidden);
    assert.equal(await text(page, 'clipText'), 'Copied on the computer: “' + hostile + '”');
    assert.match(await page.getAttribute('#screenMap button', 'title'), /^<img src=x/);
    await until(page, () => !document.getElementById('lost').hidden);
    assert.equal(await text(page, 'lostText'), 'Rejected: ' + hostile);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('trusted device: remembered sealed, an unsealed reject changes nothing, a reload logs in without a password', async () => {
  let logins = 0;
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s, auth) {
      logins++;
      if (logins === 1) {
        assert.equal(s.mode, 'password');
        await s.send(welcome({ device: token, ask: true }));
        await new Promise((r) => setTimeout(r, 300));
        s.sendPlain({ t: 'wait' });
        s.sendPlain({ t: 'reject', msg: 'wrong password' });
      } else {
        assert.equal(s.mode, 'device');
        assert.equal(auth.device, undefined);
        await s.send(welcome());
      }
    },
  };
  await withHost(script, async (host, page) => {
    host.trust(token);
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('lost').hidden);
    assert.equal(await text(page, 'lostText'), 'Rejected: wrong password (the computer may have a new one)');
    const stored = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
    const lan = `127.0.0.1:${host.port}`;
    assert.ok(stored['qv_pw_lan_' + lan] && stored['qv_dev_lan_' + lan], JSON.stringify(Object.keys(stored)));
    const all = JSON.stringify(stored);
    assert.ok(!all.includes(token) && !all.includes('right horse'), all);

    await page.reload();
    await until(page, () => document.getElementById('pw').placeholder === 'Not needed: this device is trusted');
    assert.equal(await page.inputValue('#pw'), '');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    assert.ok(host.log.some((m) => m.t === 'e2e2d'));
    assert.equal(logins, 2);
  });
});

test('a reconnect that hears nothing is given up after 15 s: the next tries follow, then the box', async () => {
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) { await s.send(welcome()); },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
        .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
    });
    // The first try reaches a computer that never answers; the others find it gone.
    host.unanswered = 1;
    host.refuse = true;
    host.dropAll();
    await page.waitForFunction(() => !document.getElementById('lost').hidden, null, { timeout: 60000, polling: 100 });
    assert.equal(await text(page, 'lostTitle'), 'Connection lost');
    const toasts = await page.evaluate(() => window.__toasts);
    assert.deepEqual(toasts.filter((t) => t.startsWith('Connection lost')), [1, 2, 3, 4].map((n) => `Connection lost, reconnecting… (${n})`));
    // The page closed the try it gave up.
    const deadline = Date.now() + 20000;
    while (!host.hung[0].closed && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(host.hung, [{ closed: true }]);
  });
});

test('host role: wrong password, then the viewer with JPEG pixels; a stopped host is retried four times', async () => {
  const jpeg = await quarterJpeg(320, 240);
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) {
      await s.send(welcome());
      for (let seq = 1; seq <= 3; seq++) await s.sendFrame(frameBytes({ jpeg: true, w: 320, h: 240, seq, data: jpeg }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/#jpeg`);
    await until(page, () => document.getElementById('subtitle').textContent === 'Connecting to: Office PC');
    assert.equal(await visible(page, 'idRow'), false);
    assert.equal(await visible(page, 'recent'), false);
    await page.fill('#pw', 'wrong horse');
    await page.click('#go');
    await until(page, () => document.getElementById('msg').textContent.startsWith('Rejected'));
    assert.equal(await text(page, 'msg'), 'Rejected: wrong password (the computer may have a new one)');
    assert.equal(host.sessions[0].hello.jpeg, true);
    assert.equal(host.sessions[0].hello.id, undefined);

    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await expectQuarters(page, 320, 240);
    await host.lastSession().waitFor((m) => m.t === 'ack' && m.s === 3);
    await page.click('#bSettings');
    assert.match(await text(page, 'info'), /EncodingJPEG \(slow path\)/);
    assert.match(await text(page, 'info'), /ComputerOffice PC/);

    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
        .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
    });
    host.refuse = true;
    host.dropAll();
    await until(page, () => !document.getElementById('lost').hidden);
    assert.equal(await text(page, 'lostTitle'), 'Connection lost');
    const toasts = await page.evaluate(() => window.__toasts);
    assert.deepEqual(toasts.filter((t) => t.startsWith('Connection lost')),
      [1, 2, 3, 4].map((n) => `Connection lost, reconnecting… (${n})`));
  });
});

// The texts the page shows while it connects, in order.
async function recordBusyTexts(page) {
  await page.evaluate(() => {
    window.__busy = [];
    new MutationObserver(() => window.__busy.push(document.getElementById('goText').textContent))
      .observe(document.getElementById('goText'), { childList: true, characterData: true, subtree: true });
  });
}

test('not a secure context: the sealed handshake on the bundled crypto, its progress shown, JPEG pictures', async () => {
  const jpeg = await quarterJpeg(160, 120);
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s, auth) {
      assert.equal(s.legacy, false);
      assert.equal(s.hello.e2e, true);
      assert.equal(s.hello.password, undefined);
      assert.equal(s.hello.jpeg, true);
      assert.equal(auth.t, 'auth');
      assert.match(auth.vid, /^[0-9a-f]{32}$/);
      await s.send(welcome({ device: token }));
      await s.sendFrame(frameBytes({ jpeg: true, w: 160, h: 120, seq: 1, data: jpeg }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://${lanName}:${host.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent === 'Connecting to: Office PC');
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.evaluate(() => cryptoReady.then((c) => c && c.name)), 'script');
    assert.match(await text(page, 'hint'), /⚠️ This page is not served over HTTPS, or the browser is outdated: video will use the slower JPEG mode\./);
    assert.doesNotMatch(await text(page, 'hint'), /ncrypt/);
    assert.equal(await page.isChecked('#remember'), false);
    await recordBusyTexts(page);
    await page.fill('#pw', ' right horse ');
    await page.click('#go');
    await expectQuarters(page, 160, 120);
    await host.lastSession().waitFor((m) => m.t === 'ack' && m.s === 1);
    assert.equal(host.lastSession().secure, true);
    const busy = await page.evaluate(() => window.__busy);
    assert.ok(busy.some((t) => /^Checking password… \d+%$/.test(t)), JSON.stringify(busy));
    await page.click('#bSettings');
    assert.match(await text(page, 'info'), /Path(Via the server|Direct \(local network\)), end-to-end encrypted/);
    await page.click('#bFiles');
    assert.match(await text(page, 'fPathNote'), /end-to-end encrypted/);
    // Without WebCrypto nothing can be sealed at rest: the page takes no device token.
    const all = await page.evaluate(() => JSON.stringify(Object.keys(localStorage).map((k) => localStorage.getItem(k))));
    assert.ok(!all.includes(token), all);
  });
});

test('a browser that cannot run the bundled crypto: the legacy login, and every description says "not encrypted"', async () => {
  const jpeg = await quarterJpeg(160, 120);
  // As in a browser that cannot run the module: the page without it.
  const stripped = path.join(home, 'page-without-crypto.html');
  const html = fs.readFileSync(pageFile, 'utf8');
  const without = html.replace(/<script type="module">[\s\S]*?<\/script>\n/, '');
  assert.notEqual(without, html);
  fs.writeFileSync(stripped, without);
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s, hello) {
      assert.equal(s.legacy, true);
      assert.equal(hello.password, ' right horse ');
      assert.equal(hello.e2e, undefined);
      assert.equal(hello.device, undefined);
      assert.equal(hello.jpeg, true);
      assert.match(hello.vid, /^[0-9a-f]{32}$/);
      s.send(welcome({ device: token }));
      s.sendFrame(frameBytes({ jpeg: true, w: 160, h: 120, seq: 1, data: jpeg }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://${lanName}:${host.port}/`);
    await until(page, () => document.getElementById('hint').textContent.includes('Not encrypted'));
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.match(await text(page, 'hint'), /⚠️ Not encrypted: this browser cannot run the page's encryption, so the password and the whole session cross the network in clear\./);
    await page.fill('#pw', ' right horse ');
    await page.click('#go');
    await expectQuarters(page, 160, 120);
    await host.lastSession().waitFor((m) => m.t === 'ack' && m.s === 1);
    await page.click('#bSettings');
    const info = await text(page, 'info');
    assert.match(info, /Path[^]*not encrypted/);
    await page.click('#bFiles');
    assert.match(await text(page, 'fPathNote'), /^Files go [^]*, not encrypted\.$/);
    const shown = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(shown, /end-to-end/i);
    const all = await page.evaluate(() => JSON.stringify(Object.keys(localStorage).map((k) => localStorage.getItem(k))));
    assert.ok(!all.includes(token), all);
  }, stripped);
});

test('host role with WebCodecs: H.264 pictures on the canvas, acknowledged', async (t) => {
  const units = quarterH264(320, 240, 12);
  if (!units) return t.skip('ffmpeg with libx264 is not installed');
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) {
      assert.equal(s.hello.jpeg, undefined);
      await s.send(welcome({ codec: 'h264', jpeg: false }));
      s.next = 1;
      await s.sendFrame(frameBytes({ w: 320, h: 240, seq: 100, data: units[0] }));
    },
    // One picture in flight at a time, as a send window would keep it.
    async onMessage(s, m) {
      if (m.t === 'ack' && m.s === 99 + s.next && s.next < units.length) {
        await s.sendFrame(frameBytes({ w: 320, h: 240, seq: 100 + s.next, data: units[s.next] }));
        s.next++;
      }
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent === 'Connecting to: Office PC');
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await expectQuarters(page, 320, 240);
    await host.lastSession().waitFor((m) => m.t === 'ack' && m.s === 100 + units.length - 1);
    assert.equal(host.log.filter((m) => m.t === 'kf').length, 0);
    await page.click('#bSettings');
    assert.match(await text(page, 'info'), /EncodingH\.264 \(WebCodecs\)/);
    assert.match(await text(page, 'info'), /Resolution320 × 240/);
  });
});

test('a device the computer no longer knows: silent retry with the remembered password, else the reason', async () => {
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) {
      await s.send(welcome(++logins === 1 ? { device: token } : {}));
    },
  };
  let logins = 0;
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/#id=123456789&pw=`);
    await until(page, () => document.getElementById('subtitle').textContent === 'Connecting to: Office PC');
    assert.equal(await page.evaluate(() => location.href.includes('#')), false);
    assert.equal(host.sessions.length, 0);

    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    await until(page, () => Object.keys(localStorage).some((k) => k.startsWith('qv_dev_lan_')));
    await page.click('#bDisconnect');
    await until(page, () => !document.getElementById('login').hidden && st.ws.readyState === WebSocket.CLOSED);

    // The computer forgot this browser: the page drops its token and logs in with the saved password.
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    assert.deepEqual(host.log.filter((m) => ['e2e2d', 'reject', 'e2e2'].includes(m.t)).map((m) => m.t).slice(-2), ['e2e2d', 'e2e2']);
    assert.equal(await page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith('qv_dev_lan_'))), false);
    assert.equal(logins, 2);

    // Without a password at hand the reason is shown.
    await page.click('#bDisconnect');
    await until(page, () => !document.getElementById('login').hidden && st.ws.readyState === WebSocket.CLOSED);
    await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('qv_pw_')).forEach((k) => localStorage.removeItem(k)));
    await page.evaluate(() => vault.put('qv_dev_lan_' + location.host, 'ab'.repeat(32)));
    await page.click('#go');
    await until(page, () => document.getElementById('msg').textContent !== '' && !document.getElementById('msg').hidden);
    assert.equal(await text(page, 'msg'), 'Rejected: this device is no longer trusted by the remote computer; enter the password');
  });
});

test('session messages: permissions, quality, figures and the computer\'s clipboard', async () => {
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) {
      await s.send(welcome({ preset: 'fast', perms: { control: true, files: true } }));
    },
    async onMessage(s, m) {
      if (m.t === 'ping') await s.send({ t: 'pong', ts: m.ts });
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent === 'Connecting to: Office PC');
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    assert.equal(await page.getAttribute('#qualityRow .on', 'data-q'), 'fast');
    assert.equal(await visible(page, 'banner'), false);
    const s = host.lastSession();

    await s.send({ t: 'perms', control: false, sound: true, files: false, clipboard: true, blocked: true });
    await until(page, () => !document.getElementById('banner').hidden);
    assert.equal(await text(page, 'toast'), "Mouse and keyboard turned off by the computer's user · File transfer turned off by the computer's user");
    assert.equal(await page.isDisabled('#bFiles'), true);

    await s.send({ t: 'quality', p: 'sharp' });
    await until(page, () => document.querySelector('#qualityRow .on').dataset.q === 'sharp');
    await page.click('#bSettings');
    await page.click('#qualityRow [data-q=balanced]');
    await s.waitFor((m) => m.t === 'quality' && m.p === 'balanced');

    await s.send({ t: 'clip', text: 'y'.repeat(81) });
    await until(page, () => !document.getElementById('clipBar').hidden);
    assert.equal(await text(page, 'clipText'), 'Copied on the computer: “' + 'y'.repeat(80) + '…”');
    await s.send({ t: 'perms', control: false, sound: true, files: false, clipboard: false });
    await until(page, () => document.getElementById('clipBar').hidden);

    // A ping every two seconds, answered: the figures show the round trip.
    await until(page, () => / ms$/.test(document.getElementById('stats').textContent));
    assert.match(await text(page, 'info'), /Latency \(RTT\)\d+ ms/);
  });
});

test('a computer that falls silent: after 15 s the connection closes with its title', async () => {
  // The welcome is the last thing the computer sends; the page's silence counts from its arrival, which is later.
  // (Timed from the viewer showing, a loaded machine's slow page took seconds off the silence it saw.)
  let welcomeSent = 0;
  const script = {
    info: { role: 'host', name: 'Office PC' },
    // No resume token: nothing to reconnect with, so the box shows.
    async onAuth(s) {
      welcomeSent = Date.now();
      await s.send(welcome({ resume: '' }));
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    await page.waitForFunction(() => !document.getElementById('lost').hidden, null, { timeout: 60000, polling: 100 });
    assert.ok(Date.now() - welcomeSent > 12000, `closed ${Date.now() - welcomeSent} ms after the welcome`);
    assert.equal(await text(page, 'lostTitle'), 'The computer stopped answering');
  });
});

test('a download that brings more than the computer announced ends with the reason, and the page cancels it', async () => {
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) { await s.send(welcome()); },
    async onMessage(s, m) {
      if (m.t === 'ls') await s.send({ t: 'ls', path: '/data', parent: '/', entries: [{ n: 'f.bin', d: false, s: 4 }], level: 'disk' });
      if (m.t === 'get') {
        for (const part of ['YWJj', 'ZGVm']) await s.send({ t: 'fdata', id: m.id, name: 'f.bin', offset: 0, total: 4, data: part, last: false });
      }
    },
  };
  await withHost(script, async (host, page) => {
    await page.goto(`http://127.0.0.1:${host.port}/`);
    await page.fill('#pw', 'right horse');
    await page.click('#go');
    await until(page, () => !document.getElementById('viewer').hidden);
    await page.click('#bFiles');
    await page.locator('#fList .entry', { hasText: 'f.bin' }).click();
    await until(page, () => document.getElementById('toast').textContent === 'Download failed: more data than announced');
    const get = await host.lastSession().waitFor((m) => m.t === 'get');
    await host.lastSession().waitFor((m) => m.t === 'get_cancel' && m.id === get.id);
    assert.equal(await page.evaluate(() => document.getElementById('fDownBox').hidden), true);
  });
});

test('the connection list says the path the session takes and the sound the computer offers', async () => {
  // [page's role, the welcome's "audio", Path row, Sound row, files sheet's note]
  const cases = [
    ['host', false, 'Direct (local network), end-to-end encrypted', 'Not available',
      'Files go straight to that computer over the local network, end-to-end encrypted.'],
    ['relay', true, 'Via the server, end-to-end encrypted', 'On (Opus)',
      "Files go through the server, end-to-end encrypted: the server can't read them."],
  ];
  for (const [role, audio, path, sound, note] of cases) {
    const script = {
      info: { role, name: 'Office PC' },
      async onAuth(s) { await s.send(welcome({ audio })); },
    };
    await withHost(script, async (host, page) => {
      await page.goto(`http://127.0.0.1:${host.port}/`);
      await until(page, (r) => st.role === r, role);
      if (role === 'relay') await page.fill('#cid', '123456789');
      await page.fill('#pw', 'right horse');
      await page.click('#go');
      await until(page, () => !document.getElementById('viewer').hidden);
      if (audio) await host.lastSession().waitFor((m) => m.t === 'audio' && m.on === true);
      await page.click('#bSettings');
      const info = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#info dt'),
        (dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      assert.deepEqual([info.Path, info.Sound], [path, sound], role);
      assert.equal(await visible(page, 'bSound'), audio, role);
      await page.click('#bFiles');
      assert.equal(await text(page, 'fPathNote'), note);
    });
  }
});

// Every piece of text shown in `rootId` whose contrast with what lies behind it is below WCAG AA (4.5:1,
// 3:1 for large text), and every icon below 3:1. A see-through background is laid over both black and
// white, as the picture may be either; disabled controls are exempt.
function contrastProblems(rootId) {
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  };
  const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3]));
  const lum = (c) => {
    const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const backdrops = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = rgba(getComputedStyle(e).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] === 1) break;
    }
    return [[0, 0, 0], [255, 255, 255]].map((base) => layers.reduceRight((acc, l) => over(l, acc), base));
  };
  const opacity = (el) => { let o = 1; for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible' && !el.closest('[hidden]');
  const worst = (el, color) => {
    const fg = rgba(color);
    fg[3] *= opacity(el);
    return Math.min(...backdrops(el).map((bg) => ratio(over(fg, bg), bg)));
  };
  const out = [];
  for (const el of document.getElementById(rootId).querySelectorAll('*')) {
    if (!shown(el) || el.closest(':disabled')) continue;
    const name = el.id || el.className.baseVal || el.className || el.tagName;
    const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
    if (own) {
      const cs = getComputedStyle(el);
      const size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
      const need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
      const r = worst(el, cs.color);
      if (r < need) out.push(`${name} "${el.textContent.trim().slice(0, 30)}": ${r.toFixed(2)}`);
    }
    if (el.tagName === 'INPUT' && el.placeholder && !el.value) {
      const r = worst(el, getComputedStyle(el, '::placeholder').color);
      if (r < 4.5) out.push(`${name} placeholder: ${r.toFixed(2)}`);
    }
    if (el.tagName === 'svg') {
      const r = worst(el, getComputedStyle(el).color);
      if (r < 3) out.push(`icon in ${el.parentElement.id || el.parentElement.className}: ${r.toFixed(2)}`);
    }
  }
  return out;
}

test('both colour schemes: the login card and the viewer are legible', async () => {
  const script = {
    info: { role: 'relay' },
    async onAuth(s) {
      await s.send(welcome({ resume: '', perms: { control: false, sound: true, files: true, clipboard: true } }));
      await s.send({ t: 'clip', text: 'copied text' });
    },
  };
  for (const colorScheme of ['light', 'dark']) {
    await withHost(script, async (host, page, context) => {
      await context.addInitScript(() => {
        const at = Date.UTC(2026, 0, 2);
        localStorage.setItem('qv_recents', JSON.stringify([{ id: '111222333', name: 'Desk', ts: at }, { id: '444555666', name: 'Lab', ts: at }]));
      });
      await page.emulateMedia({ colorScheme });
      await page.goto(`http://127.0.0.1:${host.port}/`);
      await until(page, () => !document.getElementById('recent').hidden);
      // A trusted computer and one with a saved password in the recent list; the message line in both styles.
      await page.evaluate(async (t) => {
        await vault.put('qv_dev_111222333', t);
        await vault.put('qv_pw_444555666', 'pw');
        drawRecents();
      }, token);
      await until(page, () => document.querySelector('#recent .trusted') && document.querySelector('#recent .saved'));
      const problems = [];
      for (const kind of ['err', 'info']) {
        await page.evaluate((k) => showMsg('Enter the password.', k), kind);
        problems.push(...await page.evaluate(contrastProblems, 'login'));
      }
      await page.evaluate(() => setBusy(true));
      problems.push(...await page.evaluate(contrastProblems, 'login'));
      await page.evaluate(() => setBusy(false));

      await page.fill('#cid', '123456789');
      await page.fill('#pw', 'right horse');
      await page.click('#go');
      await until(page, () => !document.getElementById('viewer').hidden && !document.getElementById('clipBar').hidden);
      await page.click('#bSettings');
      await page.evaluate(() => toast('Sound on', 0));
      problems.push(...await page.evaluate(contrastProblems, 'viewer'), ...await page.evaluate(contrastProblems, 'toast'));
      host.dropAll();
      await until(page, () => !document.getElementById('lost').hidden);
      problems.push(...await page.evaluate(contrastProblems, 'lost'));
      assert.deepEqual([...new Set(problems)], [], colorScheme);
    });
  }
});

test('nothing the page draws hides another part, on a desktop and a phone held either way', async () => {
  const jpeg = await quarterJpeg(1280, 720);
  const script = {
    info: { role: 'host', name: 'Office PC' },
    async onAuth(s) {
      await s.send(welcome({ resume: '', perms: { control: false, sound: true, files: true, clipboard: true } }));
      await s.sendFrame(frameBytes({ jpeg: true, w: 1280, h: 720, seq: 1, data: jpeg }));
      await s.send({ t: 'clip', text: 'a long line copied on the computer '.repeat(3) });
    },
    async onMessage(s, m) {
      if (m.t === 'ping') await s.send({ t: 'pong', ts: m.ts - 12 });
    },
  };
  for (const [width, height] of [[1366, 800], [390, 844], [844, 390]]) {
    await withHost(script, async (host, page) => {
      await page.setViewportSize({ width, height });
      await page.goto(`http://127.0.0.1:${host.port}/#jpeg`);
      await page.fill('#pw', 'right horse');
      await page.click('#go');
      await until(page, () => document.getElementById('waiting').hidden && !document.getElementById('clipBar').hidden);
      // The figures as the page draws them, with a round trip, then the widest the numbers get.
      await until(page, () => / ms$/.test(document.getElementById('stats').textContent));
      const parts = () => page.evaluate(() => {
        const box = (id) => {
          const el = document.getElementById(id);
          if (el.getClientRects().length === 0 || el.closest('[hidden]')) return null;
          const r = el.getBoundingClientRect();
          return { id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        };
        const stage = box('stage'), c = box('screen');
        const picture = { id: 'picture', left: Math.max(c.left, stage.left), top: Math.max(c.top, stage.top),
          right: Math.min(c.right, stage.right), bottom: Math.min(c.bottom, stage.bottom) };
        const sheet = document.querySelector('.sheet:not([hidden])');
        const clipped = Array.from(document.querySelectorAll('#stats, #clipText, #banner, #toast, #toolbar, #toolbar .icon, .sheet:not([hidden]) h2'))
          .filter((el) => el.getClientRects().length > 0 && !el.closest('[hidden]'))
          .filter((el) => el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight)
          .map((el) => el.id || el.tagName);
        return { picture, bars: ['toolbar', 'banner', 'clipBar', 'toast', sheet && sheet.id].filter(Boolean).map(box).filter(Boolean),
          clipped, inside: ['toolbar', 'banner', 'clipBar', 'toast'].map(box).filter(Boolean)
            .filter((b) => b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight).map((b) => b.id) };
      });
      const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      const check = async (when) => {
        const p = await parts();
        const what = `${width}×${height}, ${when}`;
        assert.deepEqual(p.clipped, [], what);
        assert.deepEqual(p.inside, [], what);
        const hits = [];
        for (const b of p.bars) if (b.id !== 'toast' && !b.id.startsWith('sheet') && overlap(b, p.picture)) hits.push(`${b.id} over the picture`);
        p.bars.forEach((a, i) => p.bars.slice(i + 1).forEach((b) => { if (overlap(a, b)) hits.push(`${a.id} and ${b.id}`); }));
        assert.deepEqual(hits, [], what);
      };
      await page.evaluate(() => toast("Mouse and keyboard turned off by the computer's user", 0));
      await check('the figures, a toast, the clipboard bar and the view-only banner');
      await page.evaluate(() => drawStats({ w: 8192, h: 8192, fps: 120, kbps: 123456, rtt: 9999 }));
      await page.click('#bSettings');
      await page.evaluate(() => toast('Copied to this device', 0));
      await check('the widest figures and the settings sheet');
    });
  }
});
