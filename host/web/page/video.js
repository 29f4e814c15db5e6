'use strict';
// Pictures from the computer: frame checks, H.264 through WebCodecs or JPEG through the image
// decoder, acknowledgements that keep the computer's send window moving, and key-picture requests.

const kFrameHeader = 16;
const kMaxSide = 8192;
const kKeyRequestGap = 800;
const kMaxDecodeQueue = 4;
const unsupported = (codec) => 'This browser cannot decode the video (' + codec + '). Try an up-to-date Chrome, Safari or Edge.';
const kIncompatible = 'The host version is not compatible with this page. Update the host app.';

function frameHeader(bytes) {
  if (bytes.length < kFrameHeader) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    version: bytes[0], flags: bytes[1],
    w: dv.getUint32(4, true), h: dv.getUint32(8, true), seq: dv.getUint32(12, true),
  };
}

// Older than the last one shown, unless so far below that the count has started again.
function isStale(last, seq) {
  return last !== null && seq <= last && last - seq < 1000000;
}

// Reads the data a 32-bit word at a time and looks at single bytes only around words holding a
// zero byte: the two zero bytes of a start code lie in such words, and in picture data they are
// rare, so most of an access unit is stepped over eight bytes at a time.
function splitNals(data) {
  const units = [];
  const n = data.length;
  let start = -1;
  // The 01 of a start code at j, when there is one; the unit before it ends at its first zero.
  const at = (j) => {
    if (data[j] !== 1 || data[j - 1] !== 0 || data[j - 2] !== 0) return;
    let codeStart = j - 2;
    if (codeStart > start && codeStart > 0 && data[codeStart - 1] === 0) codeStart--;
    if (start >= 0 && codeStart > start) units.push(data.subarray(start, codeStart));
    start = j + 1;
  };
  const lead = (4 - (data.byteOffset & 3)) & 3;
  const words = n > lead + 8 ? (n - lead) >> 3 << 1 : 0;
  const w = words ? new Int32Array(data.buffer, data.byteOffset + lead, words) : null;
  const headEnd = Math.min(lead + 2, n);
  for (let j = 2; j < headEnd; j++) at(j);
  const K = 0x01010101, H = 0x80808080 | 0;
  for (let k = 0; k < words; k += 2) {
    const a = w[k], b = w[k + 1];
    if (((((a - K) | 0) & ~a) | (((b - K) | 0) & ~b)) & H) {
      const p = lead + 4 * k;
      const last = Math.min(p + 10, n);
      for (let j = p + 2; j < last; j++) if (data[j] === 1) at(j);
    }
  }
  for (let j = Math.max(2, lead + 4 * words + 2); j < n; j++) at(j);
  if (start >= 0 && n > start) units.push(data.subarray(start, n));
  return units;
}

const nalType = (u) => u[0] & 0x1f;

function avcc(sps, pps) {
  const out = new Uint8Array(11 + sps.length + pps.length);
  out.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);
  out.set(sps, 8);
  let at = 8 + sps.length;
  out.set([1, pps.length >> 8, pps.length & 0xff], at);
  out.set(pps, at + 3);
  return out;
}

function codecOf(sps) {
  return 'avc1.' + hex(sps.subarray(1, 4));
}

const isParameterUnit = (u) => { const t = nalType(u); return t === 7 || t === 8 || t === 9; };

function avccLength(units) {
  let n = 0;
  for (const u of units) if (!isParameterUnit(u)) n += 4 + u.length;
  return n;
}

// The picture units, each behind its four-byte length, written once into `into` when it is large
// enough (the result is then a view of it, good until `into` is written again) or into a new buffer.
// The decoder copies a chunk's bytes when the chunk is made, so one buffer serves every picture.
function toAvccSample(units, into) {
  const n = avccLength(units);
  const out = into && into.length >= n ? into.subarray(0, n) : new Uint8Array(n);
  let at = 0;
  for (const u of units) {
    if (isParameterUnit(u)) continue;
    const len = u.length;
    out[at] = len >>> 24;
    out[at + 1] = (len >>> 16) & 0xff;
    out[at + 2] = (len >>> 8) & 0xff;
    out[at + 3] = len & 0xff;
    out.set(u, at + 4);
    at += 4 + len;
  }
  return out;
}

// The video state of the viewer. `env` holds what lies outside: send(o), now(), the decoder class
// (null without WebCodecs), decodeImage(bytes) giving a bitmap, paint(picture, w, h), note(text),
// firstPicture(), received(bytes) for the figures, and touch() for the silence watch.
class Video {
  constructor(env) {
    this.env = env;
    this.decoder = null;
    this.decCfg = '';
    this.sps = this.pps = null;
    this.lastKeyReq = -Infinity;
    this.sampleBuf = new Uint8Array(0);
    this.reset();
  }

  reset() {
    this.needKey = true;
    this.lastSeq = null;
    this.frameW = this.frameH = 0;
    this.hadFrame = false;
    this.drawnCount = 0;
    this.jpegBusy = false;
    this.jpegNext = null;
  }

  stop() {
    this.closeDecoder();
    this.sps = this.pps = null;
    this.jpegNext = null;
    this.sampleBuf = new Uint8Array(0);
  }

  onFrame(bytes) {
    this.env.touch();
    const h = frameHeader(bytes);
    if (!h) return;
    if (h.version !== 3) return this.env.note(kIncompatible);
    if (h.w === 0 || h.h === 0 || h.w > kMaxSide || h.h > kMaxSide) return;
    if (isStale(this.lastSeq, h.seq)) return;
    this.lastSeq = h.seq;
    this.env.received(bytes.length);
    const data = bytes.subarray(kFrameHeader);
    if (h.flags & 2) this.feedJpeg(data, h.seq);
    else this.feedH264(data, h.seq, h.w, h.h);
  }

  requestKey() {
    const now = this.env.now();
    if (now - this.lastKeyReq > kKeyRequestGap) {
      this.lastKeyReq = now;
      this.env.send({ t: 'kf' });
    }
  }

  skip(seq) {
    this.needKey = true;
    this.requestKey();
    this.env.send({ t: 'ack', s: seq });
  }

  feedH264(data, seq, w, h) {
    if (!this.env.VideoDecoder) return;
    const units = splitNals(data);
    let key = false, picture = false;
    for (const u of units) {
      const t = nalType(u);
      if (t === 7) this.sps = u.slice();
      else if (t === 8) this.pps = u.slice();
      else if (t === 5) key = picture = true;
      else if (t === 1) picture = true;
    }
    if (!picture) return;
    if (this.decoder && this.decoder.decodeQueueSize > kMaxDecodeQueue) {
      this.closeDecoder();
      this.needKey = true;
      this.requestKey();
    }
    if (this.needKey && !key) return this.skip(seq);
    if (!this.ensureDecoder(w, h)) return this.skip(seq);
    try {
      const Chunk = this.env.EncodedVideoChunk;
      const need = avccLength(units);
      if (this.sampleBuf.length < need) this.sampleBuf = new Uint8Array(need + (need >> 2));
      this.decoder.decode(new Chunk({ type: key ? 'key' : 'delta', timestamp: seq * 1000, data: toAvccSample(units, this.sampleBuf) }));
      if (key) this.needKey = false;
    } catch (e) {
      this.closeDecoder();
      this.needKey = true;
      this.requestKey();
    }
  }

  ensureDecoder(w, h) {
    if (!this.sps || !this.pps) return false;
    const cfgKey = w + 'x' + h + ':' + hex(this.sps) + ':' + hex(this.pps);
    if (this.decoder && this.decoder.state === 'configured' && this.decCfg === cfgKey) return true;
    this.closeDecoder();
    const codec = codecOf(this.sps);
    const dec = new this.env.VideoDecoder({
      output: (frame) => {
        if (this.decoder !== dec) return frame.close();
        const seq = Math.round(frame.timestamp / 1000);
        this.env.paint(frame, frame.displayWidth, frame.displayHeight);
        frame.close();
        this.drawn(seq);
      },
      error: (e) => {
        console.warn('video decoder:', e && e.message);
        if (this.decoder !== dec) return;
        if (e && e.name === 'NotSupportedError') this.env.note(unsupported(codec));
        this.closeDecoder();
        this.needKey = true;
        this.requestKey();
      },
    });
    try {
      dec.configure({ codec, description: avcc(this.sps, this.pps), codedWidth: w, codedHeight: h, optimizeForLatency: true });
    } catch (e) {
      try { dec.close(); } catch (e2) { /* already closed */ }
      this.env.note(unsupported(codec));
      return false;
    }
    this.decoder = dec;
    this.decCfg = cfgKey;
    return true;
  }

  closeDecoder() {
    const dec = this.decoder;
    this.decoder = null;
    this.decCfg = '';
    if (dec && dec.state !== 'closed') {
      try { dec.close(); } catch (e) { /* already closed */ }
    }
  }

  feedJpeg(bytes, seq) {
    if (this.jpegBusy) {
      this.jpegNext = { bytes, seq };
      return;
    }
    this.jpegBusy = true;
    Promise.resolve().then(() => this.env.decodeImage(bytes)).then((bitmap) => {
      this.env.paint(bitmap, bitmap.width, bitmap.height);
      if (bitmap.close) bitmap.close();
      this.drawn(seq);
    }, () => { /* a broken picture is dropped without acknowledgement */ }).then(() => {
      this.jpegBusy = false;
      const next = this.jpegNext;
      this.jpegNext = null;
      if (next) this.feedJpeg(next.bytes, next.seq);
    });
  }

  drawn(seq) {
    this.drawnCount++;
    this.env.send({ t: 'ack', s: seq });
    if (!this.hadFrame) {
      this.hadFrame = true;
      this.env.firstPicture();
    }
  }
}
