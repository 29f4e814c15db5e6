// The real console host for the page's browser tests: started with the test pattern, the test tone and
// dry-run input in a folder of its own, answered at its console, and Debian's Chromium to open it in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

export const hostBinary = process.env.QV_HOST_BINARY;
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';
// The web server takes sockets from pages under this machine's own name; the browser is told it is 127.0.0.1.
export const lanName = os.hostname().toLowerCase();
export const password = 'right horse 42';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// `ask`: the console asks about each viewer (answered through `answer`) instead of accepting them all;
// `env`: more variables for the host; `address`: where its web server is asked whether it is up
// (127.0.0.1 unless QV_WEB_BIND in `env` puts it elsewhere); `again`: a host started before, whose folder and
// ports this one takes (a restart).
export async function startHost(home, { ask = false, env: more = {}, address = '127.0.0.1', again = null } = {}) {
  const dir = again ? again.dir : fs.mkdtempSync(path.join(home, 'host-'));
  const [native, web] = again ? [again.native, again.port] : [await freePort(), await freePort()];
  const env = { PATH: process.env.PATH, HOME: dir, QV_NATIVE_PORT: String(native), QV_HTTP_PORT: String(web), QV_LAN: '0',
    QV_TEST_PATTERN: '1', QV_TEST_TONE: '1', QV_INPUT_DRY: '1', NO_COLOR: '1', QUORVANE_PASS: password, ...more };
  if (!ask) env.QUORVANE_AUTO_ACCEPT = '1';
  const child = spawn(hostBinary, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      const r = await fetch(`http://${address}:${web}/info`);
      if (r.ok) return { child, port: web, native, dir, info: await r.json(), output: () => out };
    } catch (e) { /* not up yet */ }
    if (child.exitCode !== null || Date.now() > deadline) throw new Error('the host did not start:\n' + out);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits for the console's `n`-th question starting with `marker` and types `reply`.
export async function answer(h, marker, n, reply) {
  const deadline = Date.now() + 30000;
  while (h.output().split(marker).length - 1 < n) {
    if (h.child.exitCode !== null || Date.now() > deadline) throw new Error(`no question "${marker}" from the host:\n` + h.output());
    await new Promise((r) => setTimeout(r, 50));
  }
  h.child.stdin.write(reply + '\n');
}

export function stopHost(h, signal = 'SIGTERM') {
  if (h.child.exitCode !== null || h.child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => { h.child.once('exit', resolve); h.child.kill(signal); });
}

// The browser finds this machine's name (`lanName`) at `address`.
export function launchBrowser(address = '127.0.0.1') {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run',
      '--disable-sync', '--disable-quic', `--host-resolver-rules=MAP ${lanName} ${address}`],
  });
}

// The host may run under the sanitizers on a loaded machine: conditions get a generous minute and a half.
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 90000, polling: 50 });
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// The test pattern: red grows across, green grows down (blue and the white box change with time).
export async function expectPattern(page) {
  await until(page, () => document.getElementById('screen').width === 1280 && document.getElementById('waiting').hidden);
  const px = await page.evaluate(() => {
    const g = document.getElementById('screen').getContext('2d');
    return [[160, 100], [1120, 100], [160, 620], [1120, 620]].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 2)));
  });
  const want = [[160, 100], [1120, 100], [160, 620], [1120, 620]].map(([x, y]) => [Math.floor(x * 255 / 1280), Math.floor(y * 255 / 720)]);
  px.forEach((got, k) => got.forEach((v, c) => assert.ok(Math.abs(v - want[k][c]) < 30, `point ${k}: ${got} want ${want[k]}`)));
}

export async function login(page, pw) {
  await page.fill('#pw', pw);
  await page.click('#go');
}

// The host's dry-run input lines so far, each as the text after its marker.
export function inputLines(h) {
  return h.output().split('\n').filter((l) => l.includes('input (dry-run): ')).map((l) => l.slice(l.indexOf('input (dry-run): ') + 17).trim());
}

// Waits until the input lines after the first `from` of them hold `want` in order (other lines may lie between).
export async function expectInput(h, from, want, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = inputLines(h).slice(from);
    let k = 0;
    for (const line of got) if (k < want.length && line === want[k]) k++;
    if (k === want.length) return got;
    if (Date.now() > deadline) assert.fail(`input lines ${JSON.stringify(got)} lack ${JSON.stringify(want.slice(k))} (in order ${JSON.stringify(want)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

