import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, hex, unhex } from './load.mjs';

const page = loadPage();

const SPS = unhex('6742c01fda01e0089f9601');
const PPS = unhex('68ce3c80');
const AUD = unhex('0910');
const IDR = unhex('65888040ff');
const SLICE = unhex('419a2011');
const sc3 = [0, 0, 1], sc4 = [0, 0, 0, 1];
const au = (...parts) => Uint8Array.from(parts.flatMap((p) => [...p]));

function frame({ version = 3, flags = 0, w = 1280, h = 720, seq = 1, data = au(sc4, SLICE) } = {}) {
  const b = new Uint8Array(16 + data.length);
  const dv = new DataView(b.buffer);
  b[0] = version;
  b[1] = flags;
  dv.setUint32(4, w, true);
  dv.setUint32(8, h, true);
  dv.setUint32(12, seq, true);
  b.set(data, 16);
  return b;
}

const keyAu = () => au(sc4, AUD, sc4, SPS, sc3, PPS, sc4, IDR);

// A stand-in for WebCodecs' decoder that records its calls.
class FakeDecoder {
  static made = [];
  constructor(init) {
    this.init = init;
    this.state = 'unconfigured';
    this.decodeQueueSize = 0;
    this.chunks = [];
    FakeDecoder.made.push(this);
  }
  configure(cfg) { this.cfg = cfg; this.state = 'configured'; }
  decode(chunk) { this.chunks.push(chunk); }
  close() { this.state = 'closed'; }
}

// Like WebCodecs' chunk, it keeps its own copy of the bytes.
class FakeChunk {
  constructor(c) { Object.assign(this, c, { data: Uint8Array.from(c.data) }); }
}

function makeVideo(overrides = {}) {
  const log = { sent: [], notes: [], painted: [], first: 0, bytes: 0 };
  let clock = 1000;
  const env = {
    send: (o) => log.sent.push(o),
    now: () => clock,
    VideoDecoder: FakeDecoder,
    EncodedVideoChunk: FakeChunk,
    decodeImage: async (bytes) => ({ width: bytes[0], height: bytes[1], close() {} }),
    paint: (p, w, h) => log.painted.push([w, h]),
    note: (t) => log.notes.push(t),
    firstPicture: () => log.first++,
    received: (n) => { log.bytes += n; },
    touch: () => {},
    ...overrides,
  };
  FakeDecoder.made = [];
  const v = new page.Video(env);
  return { v, log, tick: (ms) => { clock += ms; } };
}

const kinds = (sent) => sent.map((o) => (o.t === 'ack' ? 'ack' + o.s : o.t));

test('splitNals: mixed 3- and 4-byte start codes, empty units dropped', () => {
  const data = au(sc4, AUD, sc3, SPS, sc4, sc3, PPS, sc3, IDR);
  assert.deepEqual(page.splitNals(data).map(hex), [AUD, SPS, PPS, IDR].map(hex));
  assert.deepEqual(page.splitNals(au([1, 2], sc3, [0x41, 0, 0, 2])).map(hex), ['41000002']);
  assert.deepEqual(page.splitNals(new Uint8Array(0)), []);
  assert.deepEqual(page.splitNals(au(sc4)), []);
  assert.deepEqual(page.splitNals(au(sc3, [0x65, 0, 0])).map(hex), ['650000']);
});

// The plain byte-by-byte reading of the rule, to hold the fast scan against.
function referenceSplit(data) {
  const units = [];
  let start = -1;
  for (let i = 0; i + 2 < data.length;) {
    const four = data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 0 && data[i + 3] === 1;
    const three = data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1;
    if (four || three) {
      if (start >= 0 && i > start) units.push(hex(data.subarray(start, i)));
      i += four ? 4 : 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && data.length > start) units.push(hex(data.subarray(start)));
  return units;
}

test('splitNals agrees with the plain reading on dense random data', () => {
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) >>> 0; return seed >>> 16; };
  for (let round = 0; round < 2000; round++) {
    // At each offset from a word boundary, as picture data sits after the frame header in a record.
    const skip = rnd() % 4;
    const data = Uint8Array.from({ length: skip + 1 + (rnd() % 60) }, () => [0, 0, 0, 1, 2, 0x65, 0x80][rnd() % 7]).subarray(skip);
    assert.deepEqual(page.splitNals(data).map(hex), referenceSplit(data), hex(data));
  }
});

test('avcC record and codec string', () => {
  assert.equal(hex(page.avcc(SPS, PPS)), '0142c01fffe1000b' + hex(SPS) + '0100' + '04' + hex(PPS));
  assert.equal(page.codecOf(SPS), 'avc1.42c01f');
});

test('a sample holds neither parameter sets nor delimiters, in a new buffer or a large enough given one', () => {
  const units = page.splitNals(au(sc4, AUD, sc4, SPS, sc3, PPS, sc4, IDR, sc3, SLICE));
  const want = '00000005' + hex(IDR) + '00000004' + hex(SLICE);
  assert.equal(hex(page.toAvccSample(units)), want);
  const big = new Uint8Array(64).fill(0xee);
  const inBig = page.toAvccSample(units, big);
  assert.equal(hex(inBig), want);
  assert.equal(inBig.buffer, big.buffer);
  assert.equal(hex(page.toAvccSample(units, new Uint8Array(8))), want);
});

test('pictures after a larger one decode to their own bytes', () => {
  const { v } = makeVideo();
  const big = unhex('65' + '11'.repeat(300));
  v.onFrame(frame({ seq: 1, data: au(sc4, SPS, sc4, PPS, sc4, big) }));
  v.onFrame(frame({ seq: 2, data: au(sc4, SLICE) }));
  const chunks = FakeDecoder.made[0].chunks;
  assert.equal(hex(chunks[0].data), '0000012d' + hex(big));
  assert.equal(hex(chunks[1].data), '00000004' + hex(SLICE));
});

test('frame header limits and the stale-sequence rule', () => {
  const { v, log } = makeVideo();
  v.onFrame(frame().subarray(0, 15));
  v.onFrame(frame({ version: 2 }));
  assert.deepEqual(log.notes, ['The host version is not compatible with this page. Update the host app.']);
  for (const [w, h] of [[0, 720], [1280, 0], [8193, 720], [1280, 8193]]) v.onFrame(frame({ w, h, seq: 9 }));
  assert.equal(v.lastSeq, null);
  v.onFrame(frame({ w: 8192, h: 8192, seq: 9, data: keyAu() }));
  assert.equal(v.lastSeq, 9);
  assert.equal(FakeDecoder.made.at(-1).cfg.codedWidth, 8192);

  const cases = [[null, 1, false], [105, 100, true], [105, 105, true], [105, 106, false], [2000000, 5, false], [1000004, 5, true], [1000005, 5, false]];
  for (const [last, seq, stale] of cases) assert.equal(page.isStale(last, seq), stale, last + ' ' + seq);
});

test('before the first key picture: each frame acknowledged, "kf" at most once per 800 ms', () => {
  const { v, log, tick } = makeVideo();
  for (let seq = 1; seq <= 4; seq++) {
    v.onFrame(frame({ seq }));
    tick(300);
  }
  assert.deepEqual(kinds(log.sent), ['kf', 'ack1', 'ack2', 'ack3', 'kf', 'ack4']);
  assert.equal(FakeDecoder.made.length, 0);
  log.sent.length = 0;
  v.onFrame(frame({ seq: 5, data: keyAu() }));
  v.onFrame(frame({ seq: 6 }));
  const dec = FakeDecoder.made[0];
  assert.deepEqual(dec.chunks.map((c) => [c.type, c.timestamp]), [['key', 5000], ['delta', 6000]]);
  assert.equal(hex(dec.cfg.description), hex(page.avcc(SPS, PPS)));
  assert.equal(dec.cfg.codec, 'avc1.42c01f');
  assert.equal(dec.cfg.optimizeForLatency, true);
  assert.deepEqual(log.sent, []);
  // Output acknowledges and lays out the first picture once.
  dec.init.output({ timestamp: 5000, displayWidth: 1280, displayHeight: 720, close() {} });
  dec.init.output({ timestamp: 6000, displayWidth: 1280, displayHeight: 720, close() {} });
  assert.deepEqual(kinds(log.sent), ['ack5', 'ack6']);
  assert.equal(log.first, 1);
});

test('a backlog resets the decoder and asks for a key picture, at most once per 800 ms', () => {
  const { v, log, tick } = makeVideo();
  v.onFrame(frame({ seq: 1, data: keyAu() }));
  const first = FakeDecoder.made[0];
  first.decodeQueueSize = 5;
  v.onFrame(frame({ seq: 2 }));
  assert.equal(first.state, 'closed');
  v.onFrame(frame({ seq: 3 }));
  tick(900);
  v.onFrame(frame({ seq: 4 }));
  assert.deepEqual(kinds(log.sent), ['kf', 'ack2', 'ack3', 'kf', 'ack4']);
  v.onFrame(frame({ seq: 5, data: keyAu() }));
  assert.equal(FakeDecoder.made.length, 2);
});

test('decoders are reused for the same size and parameter sets only', () => {
  const { v } = makeVideo();
  v.onFrame(frame({ seq: 1, data: keyAu() }));
  v.onFrame(frame({ seq: 2, data: keyAu() }));
  assert.equal(FakeDecoder.made.length, 1);
  v.onFrame(frame({ seq: 3, w: 1920, h: 1080, data: keyAu() }));
  assert.equal(FakeDecoder.made.length, 2);
  const pps2 = unhex('68ce3c81');
  v.onFrame(frame({ seq: 4, w: 1920, h: 1080, data: au(sc4, SPS, sc4, pps2, sc4, IDR) }));
  assert.equal(FakeDecoder.made.length, 3);
  assert.equal(FakeDecoder.made[1].state, 'closed');
});

test('parameter sets without a picture are kept but not acknowledged', () => {
  const { v, log } = makeVideo();
  v.onFrame(frame({ seq: 1, data: au(sc4, SPS, sc4, PPS) }));
  assert.deepEqual(log.sent, []);
  v.onFrame(frame({ seq: 2, data: au(sc4, IDR) }));
  assert.equal(FakeDecoder.made.length, 1);
  assert.equal(FakeDecoder.made[0].chunks[0].type, 'key');
});

test('without WebCodecs H.264 frames are ignored', () => {
  const { v, log } = makeVideo({ VideoDecoder: null });
  v.onFrame(frame({ seq: 1, data: keyAu() }));
  assert.deepEqual(log.sent, []);
});

test('a decode that throws resets and asks for a key picture', () => {
  const { v, log } = makeVideo();
  v.onFrame(frame({ seq: 1, data: keyAu() }));
  FakeDecoder.made[0].decode = () => { throw new Error('bad'); };
  v.onFrame(frame({ seq: 2 }));
  assert.equal(v.needKey, true);
  assert.deepEqual(kinds(log.sent), ['kf']);
});

test('JPEG: only the newest waiting picture is drawn, and a broken one is not acknowledged', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const { v, log } = makeVideo({
    decodeImage: async (bytes) => {
      if (bytes[0] === 1) await gate;
      if (bytes[0] === 9) throw new Error('broken');
      return { width: 100 + bytes[0], height: 50, close() {} };
    },
  });
  v.onFrame(frame({ flags: 2, seq: 1, data: Uint8Array.of(1) }));
  v.onFrame(frame({ flags: 2, seq: 2, data: Uint8Array.of(2) }));
  v.onFrame(frame({ flags: 2, seq: 3, data: Uint8Array.of(3) }));
  release();
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(kinds(log.sent), ['ack1', 'ack3']);
  assert.deepEqual(log.painted, [[101, 50], [103, 50]]);
  v.onFrame(frame({ flags: 2, seq: 4, data: Uint8Array.of(9) }));
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(kinds(log.sent), ['ack1', 'ack3']);
  v.onFrame(frame({ flags: 2, seq: 5, data: Uint8Array.of(5) }));
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(kinds(log.sent), ['ack1', 'ack3', 'ack5']);
});
