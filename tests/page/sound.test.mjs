import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

// A Web Audio stand-in whose clock the test sets; it records every buffer scheduled.
class FakeContext {
  static last = null;
  constructor() {
    this.state = 'suspended';
    this.currentTime = 10;
    this.started = [];
    this.destination = {};
    FakeContext.last = this;
  }
  resume() { this.state = 'running'; return Promise.resolve(); }
  createBuffer(channels, length, rate) {
    const data = Array.from({ length: channels }, () => new Float32Array(length));
    return { length, sampleRate: rate, duration: length / rate, data, copyToChannel(a, c) { data[c].set(a); } };
  }
  createBufferSource() {
    const ctx = this;
    return { connect() {}, start(at) { ctx.started.push({ at, buffer: this.buffer }); } };
  }
}

function decoderClass(opus) {
  return class {
    static isConfigSupported() { return Promise.resolve({ supported: opus }); }
    constructor(init) { this.init = init; this.state = 'unconfigured'; this.chunks = []; }
    configure() { this.state = 'configured'; }
    decode(c) { this.chunks.push(c); }
    close() { this.state = 'closed'; }
  };
}

function makeSound({ opus = false, decoder = true, on = true } = {}) {
  const log = { sent: [], stored: [] };
  const env = {
    AudioContext: FakeContext,
    AudioDecoder: decoder ? decoderClass(opus) : null,
    EncodedAudioChunk: class { constructor(c) { Object.assign(this, c); } },
    send: (o) => log.sent.push(o),
    connected: () => true,
    hostAudio: () => true,
    secureReady: () => true,
    store: (v) => log.stored.push(v),
    changed: () => {},
  };
  return { s: new page.Sound(env, on), log };
}

const pcm = (bytes, seq = 1) => {
  const p = new Uint8Array(5 + bytes);
  p[0] = 1;
  new DataView(p.buffer).setUint32(1, seq);
  return p;
};

test('codec choice: Opus where the decoder takes it, else PCM', async () => {
  for (const [opts, codec] of [[{ opus: true }, 'opus'], [{ opus: false }, 'pcm'], [{ decoder: false }, 'pcm']]) {
    const { s, log } = makeSound(opts);
    await s.startSound();
    assert.deepEqual(log.sent, [{ t: 'audio', on: true, codec }], JSON.stringify(opts));
    assert.equal(s.infoText(), codec === 'opus' ? 'On (Opus)' : 'On (PCM)');
  }
});

test('PCM packets: 1,920 bytes play 480 frames; a 5-byte packet is ignored; the lead restarts after a gap or when it grows too long', async () => {
  const { s } = makeSound();
  await s.startSound();
  const ctx = FakeContext.last;
  s.onAudio(pcm(1920).subarray(0, 5));
  assert.equal(ctx.started.length, 0);
  s.onAudio(pcm(1920));
  assert.equal(ctx.started[0].buffer.length, 480);
  assert.ok(Math.abs(ctx.started[0].buffer.duration - 0.02) < 1e-9);
  assert.ok(Math.abs(ctx.started[0].at - (10 + 0.08)) < 1e-9, 'the first packet starts 80 ms ahead');

  ctx.currentTime = 10.4;
  s.onAudio(pcm(1920));
  assert.ok(Math.abs(ctx.started[1].at - (10.4 + 0.08)) < 1e-9, 'after 400 ms of nothing: 80 ms ahead again');

  // A burst: each packet adds 20 ms of lead until it would pass 350 ms.
  for (let k = 0; k < 14; k++) s.onAudio(pcm(1920));
  const ats = ctx.started.slice(2).map((x) => Math.round((x.at - 10.4) * 1000));
  assert.deepEqual(ats, [100, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300, 320, 340, 80]);
});

test('samples are the 16-bit values over 32768, left and right', async () => {
  const { s } = makeSound();
  await s.startSound();
  const p = pcm(8);
  const dv = new DataView(p.buffer);
  dv.setInt16(5, -32768, true);
  dv.setInt16(7, 16384, true);
  dv.setInt16(9, 32767, true);
  dv.setInt16(11, 0, true);
  s.onAudio(p);
  const b = FakeContext.last.started[0].buffer;
  assert.deepEqual([...b.data[0]], [-1, 32767 / 32768]);
  assert.deepEqual([...b.data[1]], [0.5, 0]);
});

test('Opus packets go to the decoder as key chunks timed by their sequence', async () => {
  const { s } = makeSound({ opus: true });
  await s.startSound();
  const p = new Uint8Array([0, 0, 0, 0, 7, 0xfc, 0xff]);
  s.onAudio(p);
  assert.equal(s.adec.chunks.length, 1);
  assert.deepEqual([s.adec.chunks[0].type, s.adec.chunks[0].timestamp], ['key', 140000]);
});

test('the switch: off tells the computer, on asks again with the codec, and the choice is kept', async () => {
  const { s, log } = makeSound();
  await s.startSound();
  log.sent.length = 0;
  s.toggle();
  assert.deepEqual(log.sent, [{ t: 'audio', on: false }]);
  assert.equal(s.infoText(), 'Off');
  s.toggle();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(log.sent, [{ t: 'audio', on: false }, { t: 'audio', on: true, codec: 'pcm' }]);
  assert.deepEqual(log.stored, [false, true]);
  s.stopSound(false);
  assert.equal(log.sent.length, 2, 'the viewer stopping does not tell the computer');

  const off = makeSound({ on: false });
  await off.s.startSound();
  assert.deepEqual(off.log.sent, []);
});
