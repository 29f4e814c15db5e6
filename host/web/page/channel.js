'use strict';
// The end-to-end channel: the password (or device token) proof, the key schedule shared with the
// computer, and sealed records with one counter and one ordered queue per direction and path.

const kIterMin = 10000;
const kIterMax = 5000000;
const kIterPassword = 300000;

function preparePw(pw, norm) {
  pw = String(pw);
  return norm ? pw.replace(/[\s-]/g, '').toLowerCase() : pw.trim();
}

// The primitives under the channel, in two implementations of one shape: the browser's WebCrypto,
// and for a page that is not a secure context (plain http on the local network) the audited
// script implementation bundled into the page (script_crypto.mjs, `qvScriptCrypto`). Pairs and
// record keys are opaque values of the implementation that made them.
const webCrypto = {
  name: 'webcrypto',
  async sha256(bytes) {
    return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  },
  async hmac(key, data) {
    const k = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await crypto.subtle.sign('HMAC', k, data));
  },
  async hkdf(ikm, salt, info, bytes) {
    const k = await crypto.subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
    return new Uint8Array(await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, k, bytes * 8));
  },
  // Off the page's thread and quick: no progress to tell.
  async pbkdf2(secret, salt, iterations) {
    const k = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
    return new Uint8Array(await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, k, 256));
  },
  // A fresh ephemeral key pair; the private half never leaves WebCrypto.
  ephemeral() {
    return crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  },
  // This side's public key (65 bytes, uncompressed) and the ECDH secret with `peerPub` (32 bytes).
  async agree(pair, peerPub) {
    const pub = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
    const peer = await crypto.subtle.importKey('raw', peerPub, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const shared = new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256));
    return { pub, shared };
  },
  recordKey(raw, seal) {
    return crypto.subtle.importKey('raw', raw, 'AES-GCM', false, [seal ? 'encrypt' : 'decrypt']);
  },
  async record(key, seal, iv, bytes) {
    return new Uint8Array(await crypto.subtle[seal ? 'encrypt' : 'decrypt']({ name: 'AES-GCM', iv }, key, bytes));
  },
};

// PBKDF2 in script runs on the page's own thread for seconds on a phone: it yields every few
// milliseconds so that the page keeps drawing, and its progress is estimated from a short timed run.
const kDeriveSlice = 16;
const kDeriveSample = 2000;

function scriptCrypto(lib) {
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 100);
  return {
    name: 'script',
    sha256: async (bytes) => lib.sha256(bytes),
    hmac: async (key, data) => lib.hmac(lib.sha256, key, data),
    hkdf: async (ikm, salt, info, bytes) => lib.hkdf(lib.sha256, ikm, salt, info, bytes),
    // `progress(fraction)` is told 0 at the start and an estimate below 1 while it runs.
    async pbkdf2(secret, salt, iterations, progress) {
      let running = true;
      if (progress) {
        const t0 = performance.now();
        lib.pbkdf2(lib.sha256, secret, salt, { c: kDeriveSample, dkLen: 32 });
        const start = performance.now();
        const total = Math.max(1, ((start - t0) / kDeriveSample) * iterations);
        progress(0);
        const tick = () => {
          if (!running) return;
          progress(Math.min(0.99, (performance.now() - start) / total));
          frame(tick);
        };
        frame(tick);
      }
      try {
        return await lib.pbkdf2Async(lib.sha256, secret, salt, { c: iterations, dkLen: 32, asyncTick: kDeriveSlice });
      } finally {
        running = false;
      }
    },
    ephemeral: async () => ({ secret: lib.p256.utils.randomSecretKey() }),
    async agree(pair, peerPub) {
      const point = lib.p256.getSharedSecret(pair.secret, peerPub, true);
      return { pub: lib.p256.getPublicKey(pair.secret, false), shared: point.slice(1) };
    },
    recordKey: async (raw) => Uint8Array.from(raw),
    async record(key, seal, iv, bytes) {
      const aes = lib.gcm(key, iv);
      return seal ? aes.encrypt(bytes) : aes.decrypt(bytes);
    },
  };
}

// WebCrypto where the browser offers it, else the bundled script implementation when it ran, else
// null: the legacy plain login, which is not encrypted.
function pickCrypto(hasWebCrypto, bundled) {
  if (hasWebCrypto) return webCrypto;
  if (bundled && typeof bundled === 'object') return scriptCrypto(bundled);
  return null;
}

async function deviceId(lib, token) {
  return hex((await lib.sha256(utf8.encode('qv-device' + String(token).toLowerCase()))).subarray(0, 16));
}

function nonce(counter) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
}

// Lengths and every byte pair within the shorter length all go into the result, so the time taken
// does not tell where the first difference lies.
function sameProof(a, b) {
  let diff = a.length ^ b.length;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// Why an offer is refused, or '' when it is fine. A password offer must ask for the full iteration
// count: only a device offer, which answers this page's own device shortcut, uses the small one.
function offerProblem(m, salt, hostPub, sentDevice) {
  const iter = m.iter;
  if (m.v !== 1 || !Number.isInteger(iter) || iter < kIterMin || iter > kIterMax) return 'bad handshake';
  if (!salt || salt.length !== 16 || !hostPub || hostPub.length !== 65) return 'bad handshake';
  if (m.mode === 'device' ? !sentDevice : iter < kIterPassword) return 'bad handshake';
  return '';
}

// Everything the page computes from one offer with `lib` (webCrypto or scriptCrypto): the "e2e2"
// message and what "e2e3" is checked against. `secret` is the prepared password or the lower-cased
// device token; `progress` (optional) hears how far the password key is.
async function e2eCompute(lib, salt, hostPubBytes, iter, secret, pair, progress) {
  const { pub: pagePub, shared } = await lib.agree(pair, hostPubBytes);
  const pwKey = await lib.pbkdf2(utf8.encode(secret), salt, iter, progress);
  const transcript = concatBytes(utf8.encode('qv-e2e-v1'), salt, hostPubBytes, pagePub);
  const th = await lib.sha256(transcript);
  const km = await lib.hkdf(shared, pwKey, concatBytes(utf8.encode('qv-e2e-v1 keys'), th), 128);
  const dkm = await lib.hkdf(shared, pwKey, concatBytes(utf8.encode('qv-e2e-v1 direct'), th), 64);
  const proof = await lib.hmac(km.slice(0, 32), concatBytes(utf8.encode('client'), transcript));
  return {
    e2e2: { t: 'e2e2', pub: b64(pagePub), mac: b64(proof) },
    pending: {
      hostProofKey: km.slice(32, 64), transcript,
      tx: km.slice(64, 96), rx: km.slice(96, 128), dTx: dkm.slice(0, 32), dRx: dkm.slice(32, 64),
    },
  };
}

async function hostProofMatches(lib, pending, mac) {
  const want = await lib.hmac(pending.hostProofKey, concatBytes(utf8.encode('host'), pending.transcript));
  return sameProof(want, mac || new Uint8Array(0));
}

// One direction of one path: a key, a counter taken at the call, and a queue that runs one
// encryption or decryption at a time so that results come out in counter order.
class RecordLane {
  constructor(lib, key, seal) {
    this.lib = lib;
    this.key = key;
    this.seal = seal;
    this.counter = 0;
    this.chain = Promise.resolve();
    this.broken = false;
  }

  // `done(bytes)` gets the result, `failed()` is called once on the first failure; later steps
  // after a failure are skipped, as their counters can no longer match.
  push(bytes, done, failed, settled) {
    const ctr = this.counter++;
    this.chain = this.chain.then(async () => {
      try {
        if (this.broken) return;
        let out;
        try {
          out = await this.lib.record(this.key, this.seal, nonce(ctr), bytes);
        } catch (e) {
          this.broken = true;
          failed();
          return;
        }
        done(out);
      } finally {
        if (settled) settled();
      }
    });
    return this.chain;
  }
}

// The channel state `sec` of one socket.
class SecureChannel {
  constructor(lib, deviceLogin) {
    this.lib = lib;
    this.ready = false;
    this.deviceLogin = deviceLogin;
    this.sentDevice = false;
    this.pending = null;
    this.out = this.in = this.dOut = this.dIn = null;
    this.outQueued = 0;
  }

  async open(p) {
    const lib = this.lib;
    const [tx, rx, dTx, dRx] = await Promise.all([
      lib.recordKey(p.tx, true), lib.recordKey(p.rx, false), lib.recordKey(p.dTx, true), lib.recordKey(p.dRx, false)]);
    this.out = new RecordLane(lib, tx, true);
    this.in = new RecordLane(lib, rx, false);
    this.dOut = new RecordLane(lib, dTx, true);
    this.dIn = new RecordLane(lib, dRx, false);
    this.outQueued = 0;
    this.pending = null;
    this.ready = true;
  }

  // Seals kind byte and payload on `lane` ('out' or 'dOut'); `deliver` hands the record on.
  seal(lane, plaintext, deliver, failed) {
    this.outQueued++;
    return this[lane].push(plaintext, deliver, failed, () => { this.outQueued--; });
  }

  unseal(lane, record, deliver, failed) {
    return this[lane].push(record, deliver, failed);
  }
}

const kSplicedData = 4096;
const kBase64Text = /^[A-Za-z0-9+/]*={0,2}$/;
const kEmptyData = '"data":""';

// The kind byte and the message as JSON text. A long Base64 "data" (a file piece) is written
// straight into the record beside the rest of the message, sparing a scan for characters to escape
// and copies of the whole text; the bytes are the same as those of JSON.stringify.
function jsonRecord(o) {
  const data = o && typeof o.data === 'string' && o.data.length >= kSplicedData ? o.data : null;
  if (data !== null && kBase64Text.test(data)) {
    const text = JSON.stringify({ ...o, data: '' });
    const at = text.indexOf(kEmptyData);
    // Only one place reads "data":"" once the top-level data is emptied; anything else takes the plain way.
    if (at >= 0 && at === text.lastIndexOf(kEmptyData)) {
      const head = utf8.encode(text.slice(0, at + kEmptyData.length - 1));
      const tail = utf8.encode(text.slice(at + kEmptyData.length - 1));
      const out = new Uint8Array(1 + head.length + data.length + tail.length);
      out[0] = 1;
      out.set(head, 1);
      utf8.encodeInto(data, out.subarray(1 + head.length));
      out.set(tail, 1 + head.length + data.length);
      return out;
    }
  }
  const body = utf8.encode(JSON.stringify(o));
  const out = new Uint8Array(1 + body.length);
  out[0] = 1;
  out.set(body, 1);
  return out;
}

// Hands an opened record to its consumer by kind: `to.json(m)`, `to.frame(bytes)`, `to.sound(bytes)`.
// Other kinds, and JSON that is not an object, are ignored.
function dispatchPlain(pt, to) {
  if (pt.length === 0) return;
  const body = pt.subarray(1);
  if (pt[0] === 1) {
    let m;
    try { m = JSON.parse(utf8Dec.decode(body)); } catch (e) { return; }
    if (m && typeof m === 'object' && !Array.isArray(m)) to.json(m);
  } else if (pt[0] === 0) {
    to.frame(body);
  } else if (pt[0] === 2) {
    to.sound(body);
  }
}

const kOutdatedPlain = 'Quorvane on the remote computer is outdated (no encryption). Update it.';
const kOutdated = 'Quorvane on the remote computer is outdated. Update it.';

// What a page with WebCrypto does with a plain text message of type `t`: 'e2e1', 'e2e3', 'handle',
// 'reject-only' (ends the connection with its text, changing nothing remembered), 'outdated' or
// 'ignore'. After the channel is ready anyone on the way could have written a plain message.
function plainTextAction(t, ready) {
  if (t === 'e2e1' || t === 'e2e3') return t;
  if (t === 'wait') return ready ? 'ignore' : 'handle';
  if (t === 'reject') return ready ? 'reject-only' : 'handle';
  if (t === 'welcome' && !ready) return 'outdated';
  return 'ignore';
}

// What a binary message is: 'record', 'frame' (legacy picture) or 'outdated'.
function binaryAction(legacy, ready, welcomed) {
  if (!legacy && ready) return 'record';
  if (!welcomed) return 'outdated';
  return legacy ? 'frame' : 'ignore';
}
