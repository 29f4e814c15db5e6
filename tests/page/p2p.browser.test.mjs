// The page's direct path in Debian's Chromium against the real console host. Loopback alone never
// completes ICE gathering, so the test runs itself again inside a private network namespace (unshare -n,
// a veth pair with an address, links up), where the host and the browser meet on the veth address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { hostBinary, password, startHost, stopHost, launchBrowser, until, text, expectPattern, login, inputLines, expectInput } from './real_host.mjs';

const self = fileURLToPath(import.meta.url);
const inside = process.env.QV_PAGE_NETNS === '1';
const setup = ['ip link set lo up', 'ip link add qva type veth peer name qvb', 'ip addr add 10.99.0.1/24 dev qva', 'ip link set qva up',
  'ip link set qvb up', 'ip route add default via 10.99.0.2 dev qva'].join(' && ');

function namespaceRefused() {
  if (!hostBinary) return 'no host binary';
  const r = spawnSync('unshare', ['-n', 'sh', '-c', setup], { encoding: 'utf8' });
  if (r.error) return 'unshare is not installed';
  if (r.status !== 0) return 'a private network namespace is refused here: ' + (r.stderr || '').trim();
  return '';
}

if (!inside) {
  const refused = namespaceRefused();
  test('the direct path in a private network namespace', { skip: refused || false }, () => {
    // The inner run is a test run of its own: the outer runner's marker would make it skip everything.
    const env = { ...process.env, QV_PAGE_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync('unshare', ['-n', 'sh', '-c', `${setup} && exec "$0" --test "$1"`, process.execPath, self],
      { env, encoding: 'utf8', timeout: 540000 });
    const out = (r.stdout || '') + (r.stderr || '');
    assert.equal(r.status, 0, out);
    assert.match(out, /^# pass 1$/m, out);
  });
} else {
  test('direct path: the Path row, pictures and input across the channel, and no release lost when it closes', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-p2p-'));
    process.env.HOME = home;
    const browser = await launchBrowser();
    const h = await startHost(home, { env: { SPDLOG_LEVEL: 'info,quorvane_host::p2p=debug' } });
    try {
      const page = await (await browser.newContext()).newPage();
      // Counts what crosses the data channel each way.
      await page.addInitScript(() => {
        window.__direct = { sent: 0, received: 0 };
        const send = RTCDataChannel.prototype.send;
        RTCDataChannel.prototype.send = function (m) { window.__direct.sent++; return send.call(this, m); };
        const add = RTCDataChannel.prototype.addEventListener;
        Object.defineProperty(RTCDataChannel.prototype, 'onmessage', {
          set(fn) { add.call(this, 'message', (ev) => { window.__direct.received++; fn(ev); }); },
        });
      });
      await page.goto(`http://127.0.0.1:${h.port}/`);
      await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
      await login(page, password);
      await expectPattern(page);
      await page.waitForFunction(() => direct.isOpen(), null, { timeout: 60000, polling: 100 });
      await page.click('#bSettings');
      assert.match(await text(page, 'info'), /PathDirect \(peer-to-peer\), end-to-end encrypted/);
      await page.click('#bSettings');

      // Pictures arrive on the channel and are drawn.
      const drawn = await page.evaluate(() => video.drawnCount);
      await until(page, (n) => window.__direct.received > 30 && video.drawnCount > n + 30, drawn);

      // Input goes out on the channel.
      let from = inputLines(h).length;
      const before = await page.evaluate(() => window.__direct.sent);
      await page.keyboard.press('KeyX');
      await expectInput(h, from, ["Key { key: Char('x'), down: true }", "Key { key: Char('x'), down: false }"]);
      assert.ok(await page.evaluate(() => window.__direct.sent) >= before + 2);

      // The channel closes while presses and releases wait in the direct send queue: every release still
      // arrives, through the server.
      from = inputLines(h).length;
      await page.evaluate(() => {
        for (let i = 0; i < 20; i++) keyboard.tapKey('z');
        direct.path.dc.close();
      });
      const deadline = Date.now() + 30000;
      const count = (down) => inputLines(h).slice(from).filter((l) => l === `Key { key: Char('z'), down: ${down} }`).length;
      while (count(false) < 20 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.equal(count(false), count(true), 'each key down has its up');
      assert.equal(count(false), 20);

      // The session goes on straight to the computer, as before the direct path.
      await until(page, () => !direct.isOpen());
      const later = await page.evaluate(() => video.drawnCount);
      await until(page, (n) => video.drawnCount > n + 10, later);
      from = inputLines(h).length;
      await page.keyboard.press('KeyY');
      await expectInput(h, from, ["Key { key: Char('y'), down: true }", "Key { key: Char('y'), down: false }"]);
      await page.click('#bSettings');
      assert.match(await text(page, 'info'), /PathDirect \(local network\), end-to-end encrypted/);
    } finally {
      await browser.close();
      await stopHost(h);
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
}
