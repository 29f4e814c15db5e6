// How long the page's sealed handshake takes (PBKDF2 at the computer's 300,000 iterations) when the
// page is opened by the computer's name over plain http, so on the bundled script crypto: on a
// desktop-sized page, on a phone-sized page (390 × 844, touch, the processor slowed 4× as Chromium's
// mobile emulation does) and, for comparison, on WebCrypto at 127.0.0.1. Against the real host on
// loopback, approval off.
//
//   QV_HOST_BINARY=build/rel/host/quorvane_host node tests/page/bench_handshake.mjs [runs, default 3]
//
// Prints per run the seconds from Connect to the verified handshake, the seconds of the key
// derivation alone on that page, and how many progress texts the page showed meanwhile.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hostBinary, lanName, password, startHost, stopHost, launchBrowser } from './real_host.mjs';

const runs = Number(process.argv[2] || 3);
if (!hostBinary) {
  console.error('set QV_HOST_BINARY');
  process.exit(2);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-handshake-bench-'));
process.env.HOME = home;
const h = await startHost(home);
const browser = await launchBrowser();

const kinds = [
  { name: 'phone, plain http by name (script crypto, CPU 4x slower)', url: `http://${lanName}:${h.port}/`, phone: true },
  { name: 'desktop, plain http by name (script crypto)', url: `http://${lanName}:${h.port}/` },
  { name: 'desktop, 127.0.0.1 (WebCrypto)', url: `http://127.0.0.1:${h.port}/` },
];

async function once(kind) {
  const context = await browser.newContext(kind.phone
    ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true }
    : { viewport: { width: 1366, height: 800 } });
  try {
    const page = await context.newPage();
    if (kind.phone) {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    }
    await page.goto(kind.url);
    await page.waitForFunction(() => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
    await page.evaluate(() => {
      window.__busy = new Set();
      new MutationObserver(() => window.__busy.add(document.getElementById('goText').textContent))
        .observe(document.getElementById('goText'), { childList: true, characterData: true, subtree: true });
    });
    await page.fill('#pw', password);
    const handshake = await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const poll = setInterval(() => {
        if (st.sec && st.sec.ready) {
          clearInterval(poll);
          resolve((performance.now() - t0) / 1000);
        }
      }, 5);
      document.getElementById('go').click();
    }));
    const progressTexts = await page.evaluate(() => [...window.__busy].filter((t) => /\d+%$/.test(t)).length);
    await page.waitForFunction(() => st.connected, null, { timeout: 120000 });
    await page.click('#bDisconnect');
    const derive = await page.evaluate(async () => {
      const t0 = performance.now();
      await pageCrypto.pbkdf2(utf8.encode('right horse 42'), new Uint8Array(16), 300000, () => {});
      return (performance.now() - t0) / 1000;
    });
    return { handshake, derive, progressTexts };
  } finally {
    await context.close();
  }
}

try {
  for (const kind of kinds) {
    for (let run = 1; run <= runs; run++) {
      const r = await once(kind);
      console.log(`${kind.name}, run ${run}: handshake ${r.handshake.toFixed(2)} s, key derivation alone ${r.derive.toFixed(2)} s, ` +
        `${r.progressTexts} progress texts shown`);
    }
  }
} finally {
  await browser.close();
  await stopHost(h);
  fs.rmSync(home, { recursive: true, force: true });
}
