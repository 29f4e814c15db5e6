// The computer's test tone in Debian's Chromium, observed by instrumenting Web Audio in the page: Opus
// through WebCodecs and PCM where the page has no Opus decoder; the switch stops and restarts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hostBinary, password, startHost, stopHost, launchBrowser, until, text, expectPattern, login } from './real_host.mjs';

let browser;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-sound-'));
  process.env.HOME = home;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// Keeps the left channel of every buffer the page schedules.
function recordAudio(noOpus) {
  window.__audio = [];
  if (noOpus) delete window.AudioDecoder;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const b = this.buffer;
    if (b) window.__audio.push({ rate: b.sampleRate, left: Array.from(b.getChannelData(0)) });
    return start.apply(this, args);
  };
}

// Frequency from the zero crossings and level (RMS) of the last buffers, joined.
async function measure(page, from) {
  const bufs = await page.evaluate((n) => window.__audio.slice(n), from);
  const rate = bufs[0].rate;
  const samples = bufs.flatMap((b) => b.left);
  let crossings = 0;
  for (let i = 1; i < samples.length; i++) if ((samples[i - 1] < 0) !== (samples[i] < 0)) crossings++;
  const seconds = samples.length / rate;
  const rms = Math.sqrt(samples.reduce((a, v) => a + v * v, 0) / samples.length);
  return { hz: crossings / 2 / seconds, rms };
}

async function expectTone(page) {
  const from = await page.evaluate(() => window.__audio.length);
  await until(page, (n) => window.__audio.length >= n + 30, from);
  const { hz, rms } = await measure(page, from + 5);
  assert.ok(Math.abs(hz - 440) < 30, `frequency ${hz}`);
  // The host's tone has an amplitude of 0.002: an RMS of about 0.0014.
  assert.ok(rms > 0.0009 && rms < 0.002, `level ${rms}`);
}

async function openViewer(context, h) {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${h.port}/`);
  await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
  await login(page, password);
  await expectPattern(page);
  return page;
}

const soundRow = async (page) => {
  if (await page.evaluate(() => document.getElementById('sheetSettings').hidden)) await page.click('#bSettings');
  return (await text(page, 'info')).match(/Sound(On \(Opus\)|On \(PCM\)|Off|Not available)/)[1];
};

test('the test tone through Opus; the switch stops it, restarts it and is remembered', { skip: !hostBinary }, async () => {
  const h = await startHost(home);
  const context = await browser.newContext();
  await context.addInitScript(recordAudio, false);
  try {
    const page = await openViewer(context, h);
    await until(page, () => sound.soundReq);
    assert.equal(await soundRow(page), 'On (Opus)');
    await expectTone(page);

    await page.click('#bSound');
    assert.equal(await text(page, 'toast'), 'Sound off');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_sound')), 'false');
    assert.equal(await soundRow(page), 'Off');
    const stopped = await page.evaluate(() => window.__audio.length);
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(await page.evaluate(() => window.__audio.length) <= stopped + 3, 'no sound after the switch');

    await page.click('#bSound');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_sound')), 'true');
    await until(page, () => sound.soundReq);
    await expectTone(page);
  } finally {
    await context.close();
    await stopHost(h);
  }
});

test('without an Opus decoder the page asks for PCM and plays the same tone', { skip: !hostBinary }, async () => {
  const h = await startHost(home);
  const context = await browser.newContext();
  await context.addInitScript(recordAudio, true);
  try {
    const page = await openViewer(context, h);
    await until(page, () => sound.soundReq);
    assert.equal(await soundRow(page), 'On (PCM)');
    await expectTone(page);
    assert.equal(await page.evaluate(() => window.__audio.at(-1).rate), 24000);
  } finally {
    await context.close();
    await stopHost(h);
  }
});
