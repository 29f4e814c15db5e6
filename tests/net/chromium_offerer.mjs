// Debian's Chromium as a browser offerer, the way the browser page opens its direct path: a data channel
// "qv" (ordered, binary), the offer sent once ICE gathering completes or after 2.5 s, records cut into
// fragments of a flag byte (1: more follow, 0: last) and up to 16,384 bytes.
//   node chromium_offerer.mjs PAGE_TESTS_DIR SIZE...
// PAGE_TESTS_DIR holds playwright-core in its node_modules. Reports go to standard output as lines that
// begin with "@": "OFFER <json sdp>", then, after "ANSWER <json sdp>" on fd 3, "OPEN", then one
// "ECHOED <size> intact|corrupt" per record sent (each of SIZE bytes, sent one after another, all before the
// first echo is awaited), or "FAILED <reason>". The browser stays up until fd 3 closes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const [pageTests, ...sizeArgs] = process.argv.slice(2);
const sizes = sizeArgs.map(Number);
const { chromium } = createRequire(path.join(path.resolve(pageTests), 'package.json'))('playwright-core');
const chromiumPath = process.env.QV_CHROMIUM || '/usr/bin/chromium';

const say = (line) => process.stdout.write(`@${line}\n`);

const control = readline.createInterface({ input: fs.createReadStream(null, { fd: 3 }) });
const lines = control[Symbol.asyncIterator]();
const controlEnded = new Promise((resolve) => control.once('close', resolve));

async function nextPayload(word) {
  const { value, done } = await lines.next();
  if (done) throw new Error(`control closed before ${word}`);
  if (!value.startsWith(`${word} `)) throw new Error(`expected ${word}, got ${value.slice(0, 40)}`);
  return JSON.parse(value.slice(word.length + 1));
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
process.env.HOME = home;
let browser;
try {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-quic'],
  });
  const page = await browser.newPage();
  page.on('console', (m) => process.stdout.write(`chromium: ${m.text()}\n`));

  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const channel = pc.createDataChannel('qv', { ordered: true });
    channel.binaryType = 'arraybuffer';
    window.qv = { pc, channel, opened: new Promise((resolve, reject) => {
      channel.onopen = resolve;
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'failed') reject(new Error('connection failed'));
      };
    }) };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      setTimeout(resolve, 2500);
    });
    return pc.localDescription.sdp;
  });
  say(`OFFER ${JSON.stringify(offer)}`);

  const answer = await nextPayload('ANSWER');
  await page.evaluate(async (sdp) => {
    await window.qv.pc.setRemoteDescription({ type: 'answer', sdp });
    await window.qv.opened;
  }, answer);
  say('OPEN');

  const results = await page.evaluate(async (sizes) => {
    const { channel } = window.qv;
    const record = (size, seed) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + seed) & 0xff;
      return bytes;
    };
    const echoes = [];
    let waiting = [];
    let gathered = [];
    channel.onmessage = (event) => {
      const message = new Uint8Array(event.data);
      if (message.length === 0) return;
      gathered.push(message.subarray(1));
      if (message[0] === 1) return;
      const length = gathered.reduce((n, part) => n + part.length, 0);
      const whole = new Uint8Array(length);
      let at = 0;
      for (const part of gathered) { whole.set(part, at); at += part.length; }
      gathered = [];
      echoes.push(whole);
      const wake = waiting;
      waiting = [];
      wake.forEach((resolve) => resolve());
    };
    const sent = sizes.map((size, k) => record(size, k + 1));
    for (const bytes of sent) {
      let at = 0;
      do {
        const piece = bytes.subarray(at, at + 16384);
        at += piece.length;
        const message = new Uint8Array(piece.length + 1);
        message[0] = at < bytes.length ? 1 : 0;
        message.set(piece, 1);
        // The channel's own buffer is large; waiting for it to drain keeps memory flat for big records.
        while (channel.bufferedAmount > 4 * 1024 * 1024) await new Promise((r) => setTimeout(r, 10));
        channel.send(message);
      } while (at < bytes.length);
    }
    const out = [];
    for (let k = 0; k < sent.length; k += 1) {
      while (echoes.length <= k) {
        await new Promise((resolve, reject) => {
          waiting.push(resolve);
          setTimeout(() => reject(new Error(`no echo of record ${k + 1} within 60 s`)), 60000);
        });
      }
      const same = echoes[k].length === sent[k].length && echoes[k].every((b, i) => b === sent[k][i]);
      out.push(`${echoes[k].length} ${same ? 'intact' : 'corrupt'}`);
    }
    return out;
  }, sizes);
  for (const line of results) say(`ECHOED ${line}`);
  await controlEnded;
} catch (error) {
  say(`FAILED ${String(error.message || error).split('\n')[0]}`);
  await controlEnded;
} finally {
  if (browser) await browser.close().catch(() => {});
  fs.rmSync(home, { recursive: true, force: true });
}
