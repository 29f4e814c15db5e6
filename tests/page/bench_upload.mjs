// A 64 MiB upload from Debian's Chromium to the real host on loopback (the page's files sheet, its pieces
// and its wait for room on the socket), beside the same pieces sent by the C++ browser-protocol client
// (build/<tree>/bench/upload_bench). Both go to one host, in turns, so that both meet the same machine.
//
//   QV_HOST_BINARY=build/rel/host/quorvane_host QV_UPLOAD_BENCH=build/rel/bench/upload_bench \
//     node tests/page/bench_upload.mjs [runs, default 3]
//
// Prints per run the seconds and MB/s (10^6 bytes) of each and the ratio Chromium / C++ of the rates.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { hostBinary, password, startHost, stopHost, launchBrowser, until, expectPattern, login } from './real_host.mjs';

const size = 64 * 1024 * 1024;
const runs = Number(process.argv[2] || 3);
const cppBench = process.env.QV_UPLOAD_BENCH;
if (!hostBinary || !cppBench) {
  console.error('set QV_HOST_BINARY and QV_UPLOAD_BENCH');
  process.exit(2);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-upload-bench-'));
process.env.HOME = home;
const h = await startHost(home);
const received = path.join(h.dir, '.config', 'quorvane', 'received');
const browser = await launchBrowser();
// Playwright hands over files this large by path only.
const source = path.join(home, 'chromium.bin');
{
  const content = Buffer.alloc(size);
  for (let i = 0; i < size; i++) content[i] = (i * 7) & 0xff;
  fs.writeFileSync(source, content);
}

// Waits until the file in the received folder has all its bytes.
async function arrived(name) {
  const file = path.join(received, name);
  const deadline = Date.now() + 300000;
  while (Date.now() < deadline) {
    try {
      if (fs.statSync(file).size === size) return;
    } catch { /* not there yet */ }
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`${name} did not arrive:\n` + h.output());
}

async function chromiumRun() {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${h.port}/`);
    await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
    await login(page, password);
    await expectPattern(page);
    await page.click('#bFiles');
    const t0 = performance.now();
    await page.setInputFiles('#filePick', source);
    await arrived('chromium.bin');
    return (performance.now() - t0) / 1000;
  } finally {
    await context.close();
  }
}

function cppRun(n) {
  const r = spawnSync(cppBench, [String(h.port), password, String(size), `cpp-${n}.bin`], { encoding: 'utf8' });
  const m = /seconds ([0-9.]+)/.exec(r.stdout);
  if (r.status !== 0 || !m) throw new Error('upload_bench failed:\n' + r.stdout + r.stderr + '\n' + h.output());
  return Number(m[1]);
}

const mbs = (s) => size / s / 1e6;
try {
  console.log(`upload of ${size} bytes to the host on loopback, ${runs} runs`);
  for (let i = 1; i <= runs; i++) {
    const c = await chromiumRun();
    const p = cppRun(i);
    console.log(`run ${i}: chromium ${c.toFixed(2)} s ${mbs(c).toFixed(1)} MB/s, c++ client ${p.toFixed(2)} s ` +
      `${mbs(p).toFixed(1)} MB/s, ratio ${(p / c).toFixed(2)}`);
    for (const f of fs.readdirSync(received)) fs.rmSync(path.join(received, f), { force: true });
  }
} finally {
  await browser.close();
  await stopHost(h);
  fs.rmSync(home, { recursive: true, force: true });
}
